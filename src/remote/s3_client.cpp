/*
 * Signs and sends GET requests for objects of one bucket over a single reused libcurl handle,
 * checks each answer against what the caller expects, and retries by the client's policy. make
 * parses the endpoint once into scheme, host and base path. get and get_range both go through
 * request, which holds the client's mutex for the whole exchange, so requests on one client run
 * one at a time. Each attempt signs afresh with sigv4_authorization, fills a Sink through the
 * header and body callbacks, then judges the answer as retryable or final.
 */
#include "remote/s3_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "util/crc.h"

namespace qd {

namespace {

// Two lower-case digits per byte, high nibble first, so n bytes give 2n characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// The 64-character lower-case hex form SigV4 uses for payload hashes and for the digest of the
// canonical request.
std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

// Returns the raw digest bytes, not hex, because the signing key chain feeds each result in as the
// next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// RFC 3986 unreserved characters stay; everything else of a key segment is escaped, as
// the canonical request and the URL must agree byte for byte.
std::string uri_encode(std::string_view segment) {
  // Escapes use upper-case hex: a space (byte 0x20) becomes "%20".
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Encodes each "/"-separated segment on its own so the slashes stay separators: "a b/c" gives
// "a%20b/c". The loop runs while at <= size, so a trailing slash keeps its empty last segment
// ("a/" stays "a/"), and an empty path gives an empty string.
std::string encode_path(std::string_view path) {
  std::string out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (at > 0) out += '/';
    out += uri_encode(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// One Sink per attempt, filled by on_header and on_body during a single curl_easy_perform, so
// nothing carries over from a failed attempt. limit is the number of body bytes kept before the
// transfer is cut; capped records that on_body did the cutting.
struct Sink {
  std::string body;
  uint64_t limit = 0;
  bool capped = false;
  std::string content_range;  // the answer's Content-Range value, trimmed
  std::string etag;           // the answer's ETag value, trimmed, quotes kept
  std::string date;           // the answer's Date value, trimmed
};

// The object's length a Content-Range value ("bytes FIRST-LAST/TOTAL") states, if any.
std::optional<uint64_t> range_total(std::string_view content_range) {
  const size_t slash = content_range.rfind('/');
  if (!content_range.starts_with("bytes ") || slash == std::string_view::npos || slash + 1 >= content_range.size())
    return std::nullopt;
  uint64_t total = 0;
  for (char c : content_range.substr(slash + 1)) {
    if (c < '0' || c > '9' || total > (UINT64_MAX - 9) / 10) return std::nullopt;
    total = total * 10 + uint64_t(c - '0');
  }
  return total;
}

// The value of header line `line` when it is header `name` (lower case), trimmed.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  // The name must be followed directly by ':' and is matched without regard to case, so "ETag: x"
  // matches "etag" but "etag : x" does not. Leading spaces and tabs and trailing CR, LF and spaces
  // are cut.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value;
}

// Keeps the Content-Range, ETag and Date headers of the answer (the last ones, after any
// interim answer).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  // curl calls this once per header line, status lines included.
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) sink->content_range.clear(), sink->etag.clear(), sink->date.clear();
  if (std::optional<std::string_view> v = header_value(line, "content-range")) sink->content_range = std::string(*v);
  // Only values that can go out again as a header line: they are sent back in preconditions.
  auto printable = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= ' ' && c < 127; });
  };
  // A value with a control byte or a byte of 127 and above is dropped and stays empty; an empty
  // ETag later skips the If-Match comparison.
  if (std::optional<std::string_view> v = header_value(line, "etag"); v && printable(*v)) sink->etag = std::string(*v);
  if (std::optional<std::string_view> v = header_value(line, "date"); v && printable(*v)) sink->date = std::string(*v);
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The room left is clamped at zero. Returning less than n makes curl stop with
  // CURLE_WRITE_ERROR. Example: most 100 gives limit 101; a 150-byte chunk keeps 101 bytes and
  // sets capped, and request then fails the body as too long.
  uint64_t room = sink->limit - std::min<uint64_t>(sink->limit, sink->body.size());
  if (n > room) {
    // Enough is here: a server that ignored the range need not send the rest.
    sink->body.append(data, size_t(room));
    sink->capped = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

bool global_init() {
  // The static is initialised once, even with concurrent callers, so curl_global_init runs once
  // per process; a failure is remembered and every later make fails too.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Retry lets the loop try again while attempts and time remain; Final ends the request with the
// current error.
enum class Verdict { Done, Retry, Final };

// An object that is no longer the one an ObjectPin names: no retry brings back the bytes
// the open read.
std::string changed_object(const std::string& path, const std::string& why) {
  return path + " is no longer the object the database was opened on (" + why +
         "); open it again to read what is there now";
}

// "180", "1.5": a span in seconds, to the millisecond.
std::string seconds_text(std::chrono::milliseconds span) {
  // Adding 1000 pads the milliseconds to three digits before trailing zeros are cut. 1500 ms gives
  // "1" and "500", which becomes "1.5"; 1005 gives "1.005"; 180000 gives "180".
  std::string out = std::to_string(span.count() / 1000);
  if (int64_t ms = span.count() % 1000) {
    std::string frac = std::to_string(1000 + ms).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace

// The canonical request is the method, the URI, an empty query string, one line per header, a
// blank line, the header names joined by ';', and the payload hash. Headers are used in the order
// given and are not sorted here. The key is an HMAC chain from "AWS4" plus the secret over the day
// (the first 8 characters of amz_date), the region, "s3" and "aws4_request"; the signature is the
// hex HMAC of the string to sign under that key.
std::string sigv4_authorization(std::string_view method, std::string_view canonical_uri,
                                const std::vector<SignedHeader>& headers, std::string_view payload_hash,
                                std::string_view amz_date, std::string_view region, std::string_view key_id,
                                std::string_view secret) {
  std::string day(amz_date.substr(0, 8));
  std::string scope = day + "/" + std::string(region) + "/s3/aws4_request";
  std::string canonical = std::string(method) + "\n" + std::string(canonical_uri) + "\n\n";
  std::string names;
  for (const SignedHeader& h : headers) {
    canonical += h.name + ":" + h.value + "\n";
    names += (names.empty() ? "" : ";") + h.name;
  }
  canonical += "\n" + names + "\n" + std::string(payload_hash);
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string key = hmac("AWS4" + std::string(secret), day);
  key = hmac(key, region);
  key = hmac(key, "s3");
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, to_sign);
  std::fill(key.begin(), key.end(), '\0');
  return "AWS4-HMAC-SHA256 Credential=" + std::string(key_id) + "/" + scope + ",SignedHeaders=" + names +
         ",Signature=" + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// Collapses repeated, leading and trailing slashes. Prefix "db/" and name "manifest.json" join as
// "db//manifest.json" and give "db/manifest.json"; "/a//b/" gives "a/b".
std::string object_path(std::string_view prefix, std::string_view name) {
  std::string joined = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  std::string out;
  size_t at = 0;
  while (at <= joined.size()) {
    size_t slash = joined.find('/', at);
    if (slash == std::string::npos) slash = joined.size();
    if (slash > at) {
      if (!out.empty()) out += '/';
      out.append(joined, at, slash - at);
    }
    at = slash + 1;
  }
  return out;
}

// Takes the first <Code> element only. A code longer than 64 characters, or one with characters
// other than letters, digits and '.', gives empty, so only a plain token reaches error text.
std::string s3_error_code(std::string_view body) {
  size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return {};
  // Skips the six characters of "<Code>".
  open += 6;
  size_t close = body.find("</Code>", open);
  if (close == std::string_view::npos || close - open > 64) return {};
  std::string_view code = body.substr(open, close - open);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return {};
  return std::string(code);
}

std::optional<uint64_t> whole_number_from_environment(const char* name, uint64_t most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  uint64_t v = 0;
  // Checking against most after each digit stops a long digit string before v can wrap, for the
  // small limits used here. Leading zeros are allowed: "007" gives 7.
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    v = v * 10 + uint64_t(*c - '0');
    if (v > most) return std::nullopt;
  }
  return v;
}

// Each variable is read on its own, so one bad setting leaves the others in effect. Values above
// 1000 retries, 10 minutes of backoff or one hour in total count as unset.
RetryPolicy retry_policy_from_environment(RetryPolicy base) {
  // A value that is no count keeps the default: read as 0 it turned retries off unseen.
  if (std::optional<uint64_t> n = whole_number_from_environment("QUENDAL_S3_RETRIES", 1000)) base.max_retries = int(*n);
  if (std::optional<uint64_t> ms = whole_number_from_environment("QUENDAL_S3_BACKOFF_MS", 600000))
    base.first_backoff = std::chrono::milliseconds(*ms);
  if (std::optional<uint64_t> ms = whole_number_from_environment("QUENDAL_S3_DEADLINE_MS", 3600000))
    base.total = std::chrono::milliseconds(*ms);
  return base;
}

std::optional<std::shared_ptr<S3Client>> S3Client::make(S3Config config, std::string& error, RetryPolicy retry) {
  if (!global_init()) {
    error = "libcurl could not start";
    return std::nullopt;
  }
  std::string scheme = "https", host, base;
  if (config.endpoint) {
    std::string_view e = *config.endpoint;
    size_t sep = e.find("://");
    if (sep == std::string_view::npos) {
      error = "endpoint must be an http:// or https:// URL";
      return std::nullopt;
    }
    scheme = std::string(e.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
      error = "endpoint must be an http:// or https:// URL";
      return std::nullopt;
    }
    if (scheme == "http" && !config.allow_http) {
      error = "plain HTTP endpoint refused (pass allow_http=True to use it)";
      return std::nullopt;
    }
    std::string_view rest = e.substr(sep + 3);
    size_t slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) {
      std::string_view p = rest.substr(slash);
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      base = std::string(p);
    }
    if (host.empty()) {
      error = "endpoint has no host";
      return std::nullopt;
    }
    base += "/" + uri_encode(config.bucket);
  } else {
    host = config.bucket + ".s3." + config.region + ".amazonaws.com";
  }
  // Checked only after the host is built; a bucket-less virtual host is never used because make
  // fails here.
  if (config.bucket.empty()) {
    error = "no bucket in the URL";
    return std::nullopt;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "libcurl could not make a handle";
    return std::nullopt;
  }
  // The constructor is private, so make builds the client with new; the handle stored here is
  // released by the destructor.
  auto client = std::shared_ptr<S3Client>(new S3Client(std::move(config), retry, scheme, host, base));
  client->curl_ = curl;
  return client;
}

S3Client::S3Client(S3Config config, RetryPolicy retry, std::string scheme, std::string host, std::string base_path)
    : config_(std::move(config)), retry_(retry), scheme_(std::move(scheme)), host_(std::move(host)),
      base_path_(std::move(base_path)) {}

S3Client::~S3Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

S3Client::Outcome S3Client::get(const std::string& path, std::optional<ExpectedBody> expected, uint64_t most) {
  return request(path, std::nullopt, expected, {}, most);
}

S3Client::Outcome S3Client::get_range(const std::string& path, uint64_t start, uint64_t end,
                                      std::optional<uint32_t> crc32_of_whole, ObjectPin pin) {
  std::optional<ExpectedBody> expected;
  // A CRC implies a range that is the whole object, so the expected size is the range's length.
  if (crc32_of_whole) expected = ExpectedBody{end - start, *crc32_of_whole};
  return request(path, std::pair{start, end}, expected, pin, kNoLongest);
}

S3Client::Outcome S3Client::request(const std::string& path, std::optional<std::pair<uint64_t, uint64_t>> range,
                                    std::optional<ExpectedBody> expected, ObjectPin pin, uint64_t most) {
  // The lock is held across every attempt and every backoff sleep, so other requests on this
  // client wait for all of them.
  std::lock_guard lock(mu_);
  CURL* curl = static_cast<CURL*>(curl_);
  // The same encoded URI goes into both the URL and the signature: an empty base path and
  // "db/manifest.json" give "/db/manifest.json".
  std::string uri = base_path_ + "/" + encode_path(path);
  std::string url = scheme_ + "://" + host_ + uri;
  // Every request is a bodiless GET, so the hash of the empty payload is computed once and used
  // for all of them.
  static const std::string kEmptyHash = sha256_hex("");

  // The deadline is fixed before the first attempt and covers all attempts and sleeps.
  const auto deadline = std::chrono::steady_clock::now() + retry_.total;
  auto backoff = retry_.first_backoff;
  int checksum_failures = 0;
  for (int attempt = 0;; ++attempt) {
    // A fresh signature per attempt: its time must stay within the server's skew window.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // "YYYYMMDDTHHMMSSZ" is 16 characters plus the terminating NUL.
    char stamp[17];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // The signed headers are passed already in ascending name order, as sigv4_authorization
    // expects. Range and the precondition headers are sent but are not signed.
    std::string auth = "Authorization: " +
                       sigv4_authorization("GET", uri, {{"host", host_}, {"x-amz-content-sha256", kEmptyHash},
                                                        {"x-amz-date", stamp}},
                                           kEmptyHash, stamp, config_.region, config_.access_key_id,
                                           config_.secret_access_key);
    std::string date_header = std::string("x-amz-date: ") + stamp;
    std::string hash_header = "x-amz-content-sha256: " + kEmptyHash;
    std::string range_header, match_header, since_header;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, date_header.c_str());
    headers = curl_slist_append(headers, hash_header.c_str());
    if (range) {
      // HTTP ranges end inclusively: [100, 200) is sent as "bytes=100-199".
      range_header = "Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second - 1);
      headers = curl_slist_append(headers, range_header.c_str());
    }
    if (!pin.if_match.empty()) {
      match_header = "If-Match: " + std::string(pin.if_match);
      headers = curl_slist_append(headers, match_header.c_str());
    }
    if (!pin.if_unmodified_since.empty()) {
      since_header = "If-Unmodified-Since: " + std::string(pin.if_unmodified_since);
      headers = curl_slist_append(headers, since_header.c_str());
    }
    // The signature goes out of scope here: only the header list holds it until cleanup.
    std::fill(auth.begin(), auth.end(), '\0');

    Sink sink;
    // With a range, the limit is its end, enough to cut the part from a 200 that carries the whole
    // object. With an expected size, one byte more, so a longer body shows up as longer. Otherwise
    // most + 1.
    sink.limit = range ? range->second : expected ? expected->size + 1 : most + 1;
    // Each attempt gets what is left of the request's time, so that no answer, however
    // slowly it comes, holds the caller past it.
    const long left_ms = long(std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    // Clears options left from the previous attempt on the reused handle; every option below is
    // set again.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keys are plain texts: "a/../b" names its own object, and the signature covers the
    // path as written.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only HTTPS is allowed unless allow_http is set. Redirects are not followed, so a 3xx reaches
    // the HTTP error branch below and is final.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, config_.allow_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Connecting gets at most 10 s, or less when less time is left.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(10000L, left_ms));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left_ms);
    // An answer that stalls, or trickles, is a timeout and retried.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    // Counted per attempt, under the lock.
    ++requests_;
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Detaches the header list before it is freed, so the handle holds no pointer into freed
    // memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    Verdict verdict = Verdict::Retry;
    S3Error error;
    // A write error that on_body caused by capping is a complete answer, not a failed transfer.
    bool transfer_ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.capped);
    if (!transfer_ok) {
      error.text = "request for " + path + " failed: " + curl_easy_strerror(rc);
    } else if (status == 412 && !(pin.if_match.empty() && pin.if_unmodified_since.empty())) {
      std::string code = s3_error_code(sink.body);
      error.text = changed_object(path, "HTTP 412" + (code.empty() ? "" : " " + code));
      error.changed = true;
      verdict = Verdict::Final;
    } else if ((status == 200 || status == 206) && !pin.if_match.empty() && !sink.etag.empty() &&
               sink.etag != pin.if_match) {
      // A server that ignored If-Match sent another object's bytes.
      error.text = changed_object(path, "its ETag is " + sink.etag + ", not " + std::string(pin.if_match));
      error.changed = true;
      verdict = Verdict::Final;
    } else if (status == 200 || status == 206) {
      std::string& body = sink.body;
      if (range) {
        uint64_t want = range->second - range->first;
        // Example: range [100, 200) answered with a 200 for a 150-byte object. The body is shorter
        // than 200, so it is cleared, and the short-body check below reports 0 of 100 bytes and
        // retries.
        if (status == 200) {
          // The server sent the whole object: keep the asked part of it.
          if (body.size() >= range->second) body = body.substr(size_t(range->first), size_t(want));
          else body.clear();
        } else {
          // Another part of the object (another document's bytes) must never stand for
          // the one asked for.
          std::string asked = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second - 1) + "/";
          std::optional<uint64_t> total = range_total(sink.content_range);
          // With pin.size, any other total is final. Without it, only a total below the range's
          // end is final. Example: pin size 1000 and "bytes 0-99/999" is damaged.
          if (total && (pin.size ? *total != *pin.size : *total < range->second)) {
            // The object is not the one the manifest lists: no retry can bring the bytes
            // asked for.
            error.text = path + " holds " + std::to_string(*total) + " bytes" +
                         (pin.size ? " where the manifest lists " + std::to_string(*pin.size)
                                   : ", short of the range asked for (" + asked.substr(0, asked.size() - 1) + ")") +
                         ": the manifest does not describe the object";
            error.damaged = true;
            verdict = Verdict::Final;
          } else if (!sink.content_range.starts_with(asked)) {
            error.text = "answer for " + path + " holds " +
                         (sink.content_range.empty() ? std::string("no Content-Range") : sink.content_range) +
                         ", not the range asked for (" + asked.substr(0, asked.size() - 1) + ")";
          } else if (body.size() > want) {
            body.resize(size_t(want));
          }
        }
        // A short body is retried and is not marked damaged.
        if (error.text.empty() && body.size() != want) {
          error.text = "short body for " + path + " (" + std::to_string(body.size()) + " of " + std::to_string(want) +
                       " bytes)";
        }
      } else if (expected && body.size() != expected->size) {
        error.text = "body of " + path + " has " + std::to_string(body.size()) + " bytes, the manifest says " +
                     std::to_string(expected->size);
        error.damaged = true;
      } else if (!range && !expected && body.size() > most) {
        error.text = "body of " + path + " is longer than " + std::to_string(most) + " bytes";
        error.too_long = true;
        verdict = Verdict::Final;
      }
      if (!error.text.empty()) {
        // told above
      } else if (expected && crc32(body.data(), body.size()) != expected->crc32) {
        // A whole body of the right length that fails its checksum is most likely the object
        // as stored: one more fetch tells it from damage in transit, more would only wait.
        error.text = "body of " + path + " does not match the manifest's CRC-32";
        error.damaged = true;
        // checksum_failures persists across attempts: the first mismatch is retried and the second
        // is final.
        if (++checksum_failures > 1) {
          error.text += " (fetched twice)";
          verdict = Verdict::Final;
        }
      } else if (!range && status != 200) {
        error.text = "unexpected HTTP " + std::to_string(status) + " for " + path;
        verdict = Verdict::Final;
      }
      // The ETag and Date of this answer go back to the caller, who can pass them in an ObjectPin
      // for later ranged reads.
      if (error.text.empty()) return Outcome{std::move(body), {}, std::move(sink.etag), std::move(sink.date)};
    } else {
      std::string code = s3_error_code(sink.body);
      error.text = "HTTP " + std::to_string(status) + (code.empty() ? "" : " " + code) + " for " + path;
      error.not_found = status == 404;
      error.denied = status == 403;
      // 5xx and 429 are retried; every other status, such as 404 (not_found) or 403 (denied), is
      // final.
      if (status < 500 && status != 429) verdict = Verdict::Final;
    }
    // If waiting the next backoff would pass the deadline, the loop gives up now instead of
    // sleeping.
    const bool late = std::chrono::steady_clock::now() + backoff > deadline;
    // attempt counts from 0, so max_retries 10 allows 11 attempts.
    if (verdict == Verdict::Final || attempt >= retry_.max_retries || late) {
      if (verdict == Verdict::Retry && late) {
        // Example suffix: " (no answer within the request's 180 s, 3 attempts)".
        error.text += " (no answer within the request's " + seconds_text(retry_.total) + " s, " +
                      std::to_string(attempt + 1) + (attempt > 0 ? " attempts)" : " attempt)");
      } else if (verdict == Verdict::Retry && attempt > 0) {
        error.text += " (after " + std::to_string(attempt + 1) + " attempts)";
      }
      return Outcome{std::nullopt, std::move(error), {}, {}};
    }
    std::this_thread::sleep_for(backoff);
    // The backoff doubles up to max_backoff; with the defaults that is 100, 200, 400 ms and so on,
    // capped at 15 s.
    backoff = std::min(backoff * 2, retry_.max_backoff);
  }
}

}  // namespace qd
