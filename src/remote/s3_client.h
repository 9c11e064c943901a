// S3Client: GET requests on one bucket of an S3-compatible store, signed with AWS
// Signature Version 4, on a blocking libcurl handle. Path-style addressing when an
// endpoint is given, virtual-hosted AWS addressing otherwise. Failed requests are retried
// by the client's own policy; errors carry the HTTP status, the S3 error code and the
// object name, never a credential, a header or a signature.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

struct S3Config {
  std::string bucket;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> endpoint;  // "https://host:port"; path-style when given
  bool allow_http = false;
};

// How failed requests are retried: 5xx, 429, connection errors, timeouts, answers that
// stall (slower than 1 KiB/s for 30 s), bodies shorter than announced or asked for, a part
// of the object other than the one asked for, and a body that does not match the size
// expected of it. 4xx answers are final, and so is a body of the expected size whose CRC-32
// differs a second time. A request, its attempts and waits together, ends within `total`:
// a server that answers ever so slowly holds it no longer.
struct RetryPolicy {
  int max_retries = 10;
  std::chrono::milliseconds total = std::chrono::seconds(180);
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff = std::chrono::seconds(15);
};

// `base` with QUENDAL_S3_RETRIES (max_retries), QUENDAL_S3_BACKOFF_MS (first_backoff) and
// QUENDAL_S3_DEADLINE_MS (total) from the environment where they are set: the module's open
// takes its policy from here, so that tests of failure paths can shorten it; users have no
// reason to.
RetryPolicy retry_policy_from_environment(RetryPolicy base = RetryPolicy{});

// The whole number from 0 to `most` that environment variable `name` holds in decimal digits
// alone; none when it is unset or holds anything else.
std::optional<uint64_t> whole_number_from_environment(const char* name, uint64_t most);

struct S3Error {
  bool not_found = false;  // a 404 (NoSuchKey and the like)
  bool denied = false;     // a 403 (also a missing key, to a caller that may not list the bucket)
  bool damaged = false;    // the body never matched the size or CRC-32 expected of it
  bool changed = false;    // the object is no longer the one an ObjectPin names
  bool too_long = false;   // the body ran past the most the caller takes
  std::string text;
};

// What a whole object must be: its length and its CRC-32 (zlib's).
struct ExpectedBody {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

// The object path of a file under a prefix: prefix and name joined by "/", split at
// every "/", empty segments dropped.
std::string object_path(std::string_view prefix, std::string_view name);

// The Authorization header value of AWS Signature Version 4 for a request without a query
// string. `headers` are the signed ones, lower-case names in ascending order with their
// trimmed values (host and x-amz-date among them); `amz_date` is the x-amz-date value.
struct SignedHeader {
  std::string name, value;
};
std::string sigv4_authorization(std::string_view method, std::string_view canonical_uri,
                                const std::vector<SignedHeader>& headers, std::string_view payload_hash,
                                std::string_view amz_date, std::string_view region, std::string_view key_id,
                                std::string_view secret);

// The <Code> of an S3 XML error body, empty when there is none (or it is not plain text).
std::string s3_error_code(std::string_view body);

class S3Client {
 public:
  // Failed requests follow `retry`. Errors: an endpoint that is not an http(s) URL, plain
  // HTTP without allow_http.
  static std::optional<std::shared_ptr<S3Client>> make(S3Config config, std::string& error,
                                                       RetryPolicy retry = RetryPolicy{});
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const std::string& bucket() const { return config_.bucket; }

  struct Outcome {
    std::optional<std::string> body;
    S3Error error;
    std::string etag;                     // the answer's ETag as sent, quotes kept; empty without one
    std::string date;                     // the answer's Date (the server's clock); empty without one
  };
  // The whole object; with `expected`, a body of another length or CRC-32 is a failed
  // request. Without it, a body longer than `most` bytes fails at once with error.too_long,
  // having read no more than one byte past it.
  static constexpr uint64_t kNoLongest = uint64_t(1) << 40;
  Outcome get(const std::string& path, std::optional<ExpectedBody> expected = std::nullopt,
              uint64_t most = kNoLongest);
  // What the object a ranged read is answered from must be: `size` long (the manifest's
  // length) and, by headers an earlier answer gave, that object alone (`if_match`, its ETag)
  // or the one that was there at a time (`if_unmodified_since`, an answer's Date). Empty
  // fields ask nothing.
  struct ObjectPin {
    std::optional<uint64_t> size;
    std::string_view if_match;
    std::string_view if_unmodified_since;
  };
  // Bytes [start, end) of the object, exactly: a 200 that ignored the range is cut down;
  // a shorter body, or a 206 whose Content-Range is not the range asked for, is a failed
  // request. With `crc32_of_whole` (a range that is the whole object), a body of another
  // CRC-32 is one too, as for get. An answer that states another length than pin.size (or,
  // without one, a length short of the range) fails at once as damaged; one of 412 to the
  // pin's conditions, or with another ETag than pin.if_match (a server that ignores
  // If-Match), fails at once with error.changed.
  Outcome get_range(const std::string& path, uint64_t start, uint64_t end,
                    std::optional<uint32_t> crc32_of_whole = std::nullopt, ObjectPin pin = {});

  // Requests sent since the client was made (each retry counts).
  uint64_t requests_sent() const { return requests_; }

 private:
  S3Client(S3Config config, RetryPolicy retry, std::string scheme, std::string host, std::string base_path);
  Outcome request(const std::string& path, std::optional<std::pair<uint64_t, uint64_t>> range,
                  std::optional<ExpectedBody> expected, ObjectPin pin, uint64_t most);

  S3Config config_;
  RetryPolicy retry_;
  std::string scheme_, host_, base_path_;
  std::mutex mu_;
  void* curl_ = nullptr;
  uint64_t requests_ = 0;
};

}  // namespace qd
