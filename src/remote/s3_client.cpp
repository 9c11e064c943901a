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

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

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

struct Sink {
  std::string body;
  uint64_t limit = 0;
  bool capped = false;
  std::string content_range;  // the answer's Content-Range value, trimmed
};

// The object's length where a ranged answer ("bytes FIRST-LAST/TOTAL") starts where asked but
// says the object ends before the asked range `[first, end)` does.
std::optional<uint64_t> shorter_object(std::string_view content_range, uint64_t first, uint64_t end) {
  const std::string head = "bytes " + std::to_string(first) + "-";
  if (!content_range.starts_with(head)) return std::nullopt;
  const size_t slash = content_range.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= content_range.size()) return std::nullopt;
  uint64_t total = 0;
  for (char c : content_range.substr(slash + 1)) {
    if (c < '0' || c > '9' || total > (UINT64_MAX - 9) / 10) return std::nullopt;
    total = total * 10 + uint64_t(c - '0');
  }
  return total < end ? std::optional<uint64_t>(total) : std::nullopt;
}

// Keeps the Content-Range header of the answer (the last one, after any interim answer).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kName = "content-range:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (match) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      sink->content_range = std::string(value);
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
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
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

enum class Verdict { Done, Retry, Final };

}  // namespace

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

std::string s3_error_code(std::string_view body) {
  size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return {};
  open += 6;
  size_t close = body.find("</Code>", open);
  if (close == std::string_view::npos || close - open > 64) return {};
  std::string_view code = body.substr(open, close - open);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return {};
  return std::string(code);
}

namespace {
// A whole number from 0 to `most` written in decimal digits alone; none for anything else.
std::optional<int> env_count(const char* name, int most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  long long v = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    v = v * 10 + (*c - '0');
    if (v > most) return std::nullopt;
  }
  return int(v);
}
}  // namespace

RetryPolicy retry_policy_from_environment(RetryPolicy base) {
  // A value that is no count keeps the default: read as 0 it turned retries off unseen.
  if (std::optional<int> n = env_count("QUENDAL_S3_RETRIES", 1000)) base.max_retries = *n;
  if (std::optional<int> ms = env_count("QUENDAL_S3_BACKOFF_MS", 600000))
    base.first_backoff = std::chrono::milliseconds(*ms);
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
  if (config.bucket.empty()) {
    error = "no bucket in the URL";
    return std::nullopt;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "libcurl could not make a handle";
    return std::nullopt;
  }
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

S3Client::Outcome S3Client::get(const std::string& path, std::optional<ExpectedBody> expected) {
  return request(path, std::nullopt, expected);
}

S3Client::Outcome S3Client::get_range(const std::string& path, uint64_t start, uint64_t end,
                                      std::optional<uint32_t> crc32_of_whole) {
  std::optional<ExpectedBody> expected;
  if (crc32_of_whole) expected = ExpectedBody{end - start, *crc32_of_whole};
  return request(path, std::pair{start, end}, expected);
}

S3Client::Outcome S3Client::request(const std::string& path, std::optional<std::pair<uint64_t, uint64_t>> range,
                                    std::optional<ExpectedBody> expected) {
  std::lock_guard lock(mu_);
  CURL* curl = static_cast<CURL*>(curl_);
  std::string uri = base_path_ + "/" + encode_path(path);
  std::string url = scheme_ + "://" + host_ + uri;
  static const std::string kEmptyHash = sha256_hex("");

  auto started = std::chrono::steady_clock::now();
  auto backoff = retry_.first_backoff;
  int checksum_failures = 0;
  for (int attempt = 0;; ++attempt) {
    // A fresh signature per attempt: its time must stay within the server's skew window.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[17];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string auth = "Authorization: " +
                       sigv4_authorization("GET", uri, {{"host", host_}, {"x-amz-content-sha256", kEmptyHash},
                                                        {"x-amz-date", stamp}},
                                           kEmptyHash, stamp, config_.region, config_.access_key_id,
                                           config_.secret_access_key);
    std::string date_header = std::string("x-amz-date: ") + stamp;
    std::string hash_header = "x-amz-content-sha256: " + kEmptyHash;
    std::string range_header;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, date_header.c_str());
    headers = curl_slist_append(headers, hash_header.c_str());
    if (range) {
      range_header = "Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second - 1);
      headers = curl_slist_append(headers, range_header.c_str());
    }
    // The signature goes out of scope here: only the header list holds it until cleanup.
    std::fill(auth.begin(), auth.end(), '\0');

    Sink sink;
    sink.limit = range ? range->second : expected ? expected->size + 1 : (uint64_t(1) << 40);
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keys are plain texts: "a/../b" names its own object, and the signature covers the
    // path as written.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, config_.allow_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A stalled answer is a timeout and retried; a slow one that keeps moving is not.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    ++requests_;
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    Verdict verdict = Verdict::Retry;
    S3Error error;
    bool transfer_ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.capped);
    if (!transfer_ok) {
      error.text = "request for " + path + " failed: " + curl_easy_strerror(rc);
    } else if (status == 200 || status == 206) {
      std::string& body = sink.body;
      if (range) {
        uint64_t want = range->second - range->first;
        if (status == 200) {
          // The server sent the whole object: keep the asked part of it.
          if (body.size() >= range->second) body = body.substr(size_t(range->first), size_t(want));
          else body.clear();
        } else {
          // Another part of the object (another document's bytes) must never stand for
          // the one asked for.
          std::string asked = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second - 1) + "/";
          if (std::optional<uint64_t> total = shorter_object(sink.content_range, range->first, range->second)) {
            // The object ends before the range the manifest's size allowed: no retry can
            // bring bytes that are not there.
            error.text = path + " holds " + std::to_string(*total) + " bytes, short of the range asked for (bytes " +
                         std::to_string(range->first) + "-" + std::to_string(range->second - 1) +
                         "): the manifest does not describe the object";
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
        if (error.text.empty() && body.size() != want) {
          error.text = "short body for " + path + " (" + std::to_string(body.size()) + " of " + std::to_string(want) +
                       " bytes)";
        }
      } else if (expected && body.size() != expected->size) {
        error.text = "body of " + path + " has " + std::to_string(body.size()) + " bytes, the manifest says " +
                     std::to_string(expected->size);
        error.damaged = true;
      }
      if (!error.text.empty()) {
        // told above
      } else if (expected && crc32(body.data(), body.size()) != expected->crc32) {
        // A whole body of the right length that fails its checksum is most likely the object
        // as stored: one more fetch tells it from damage in transit, more would only wait.
        error.text = "body of " + path + " does not match the manifest's CRC-32";
        error.damaged = true;
        if (++checksum_failures > 1) {
          error.text += " (fetched twice)";
          verdict = Verdict::Final;
        }
      } else if (!range && status != 200) {
        error.text = "unexpected HTTP " + std::to_string(status) + " for " + path;
        verdict = Verdict::Final;
      }
      if (error.text.empty()) return Outcome{std::move(body), {}};
    } else {
      std::string code = s3_error_code(sink.body);
      error.text = "HTTP " + std::to_string(status) + (code.empty() ? "" : " " + code) + " for " + path;
      error.not_found = status == 404;
      error.denied = status == 403;
      if (status < 500 && status != 429) verdict = Verdict::Final;
    }
    auto spent = std::chrono::steady_clock::now() - started;
    if (verdict == Verdict::Final || attempt >= retry_.max_retries || spent + backoff > retry_.total) {
      if (verdict == Verdict::Retry && attempt > 0) error.text += " (after " + std::to_string(attempt + 1) + " attempts)";
      return Outcome{std::nullopt, std::move(error)};
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, retry_.max_backoff);
  }
}

}  // namespace qd
