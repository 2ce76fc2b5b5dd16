/*
 * Fetches single files of a model repository over HTTP into the local cache and returns their
 * paths. HubClient checks the arguments and hands them to a Fetch, which tries the cache, asks for
 * metadata with HEAD, downloads the blob under a lock if needed, then links it and writes the ref.
 * Session performs single requests and leaves redirects to its callers, because the token may go
 * only to the endpoint's origin. Body bytes flow from libcurl through on_body into the sink set up
 * by transfer, which writes and hashes them.
 */
#include "shell/hub/hub_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "shell/hub/hub_cache.h"

namespace velkor::hub {

namespace {

// The hop counters start at 0 and give up at hop >= 10, so ten redirects are followed and the
// eleventh is an error.
constexpr int kMaxRedirects = 10;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Changes ASCII letters only and ignores the locale, so header names and hosts compare the same
// everywhere.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unset, empty and unknown words count as false; " Yes " is true after trimming and lowering.
bool truthy(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string s = lower(trim(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Drops control characters: these values end up in request headers.
std::string header_safe(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  return out;
}

// Only "~" and "~/..." are expanded: "~/x" with HOME=/home/u gives /home/u/x. "~other/x" comes
// back unchanged, as does any path when HOME is unset or empty.
std::string expand_home(const std::string& path,
                        const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (auto home = getenv("HOME"); home && !home->empty()) return *home + path.substr(1);
  }
  return path;
}

// Percent-encodes everything but unreserved characters (and "/" when kept).
std::string url_encode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // With keep_slash off, a branch named a/b becomes a%2Fb and stays one segment of the URL path;
    // with it on, dir/my file becomes dir/my%20file.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// libcurl needs its global setup before other use, and older releases do not allow it in two
// threads at once. call_once makes concurrent first callers wait until it is done.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The origin decides whether the token is sent, so scheme and host are stored in lower case and
// the port is always filled in; otherwise equal origins could compare as different.
struct Url {
  std::string scheme, host, port, path;  // path with query
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// Gives nullopt for text libcurl cannot parse, for a URL without a scheme, and for schemes other
// than http and https.
std::optional<Url> parse_url(const std::string& text) {
  curl_init_once();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Url> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
      // libcurl allocates the returned string, so it is copied and released here.
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
      std::string s(v);
      curl_free(v);
      return s;
    };
    auto scheme = get(CURLUPART_SCHEME, 0);
    auto host = get(CURLUPART_HOST, 0);
    // CURLU_DEFAULT_PORT supplies the scheme's port when the URL has none, so an https URL without
    // a port has the same origin as one with :443.
    auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = get(CURLUPART_PATH, 0);
    if (scheme && host && port) {
      Url url{lower(*scheme), lower(*host), *port, path.value_or("/")};
      if (url.scheme == "http" || url.scheme == "https") out = std::move(url);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// A redirect target relative to `base` (RFC 3986 resolution by libcurl).
std::optional<std::string> join_url(const std::string& base, const std::string& location) {
  // Setting a second URL on a handle that already holds one resolves it against the first: base
  // path /a/b with location c gives /a/c.
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v) {
      out = std::string(v);
      curl_free(v);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// A location with a scheme is absolute; anything else (path, "//host" aside) is
// relative to the current request.
bool is_absolute_location(std::string_view location) {
  if (location.rfind("//", 0) == 0) return true;
  // A colon counts only if a valid scheme name stands before it: in "/a:b" the slash comes first,
  // so the location is relative.
  size_t colon = location.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = location[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// URLs in messages lose their query (download links carry signatures) and any
// user information.
std::string display_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t host = scheme + 3;
    size_t end = url.find('/', host);
    // The search stops at the first slash after the host, so an "@" in the path is kept.
    size_t at = url.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host).rfind('@');
    if (at != std::string_view::npos) {
      return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
    }
  }
  return std::string(url);
}

struct HttpResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;                                 // error bodies only (bounded)

  // When a header was sent more than once, find may return any of its values.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class CurlHandle {
 public:
  CurlHandle() : h_(curl_easy_init()) {}
  ~CurlHandle() {
    if (h_) curl_easy_cleanup(h_);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

class HeaderList {
 public:
  ~HeaderList() {
    if (list_) curl_slist_free_all(list_);
  }
  // curl_slist_append copies the text, so the line may be a temporary.
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// libcurl calls this once for each header line, and the data is not null-terminated. Returning
// anything but n aborts the transfer; the blank line that ends the headers has no colon and is
// passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) try {
  auto* resp = static_cast<HttpResponse*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();  // a new response (after 1xx)
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Only the first colon splits the line, so a Location value keeps the colon of its own scheme.
    resp->headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return n;
} catch (...) {
  return 0;  // nothing may unwind through libcurl; the transfer fails instead
}

// The body sink of one request: 2xx bodies go to `on_data`, others are kept
// (bounded) for the error message.
struct BodySink {
  CURL* handle = nullptr;
  HttpResponse* resp = nullptr;
  // Returning false stops the transfer. The caller sets this before the request, while
  // Session::request fills in handle and resp.
  std::function<bool(const char*, size_t)> on_data;
  bool aborted = false;
  std::optional<Error> error;
};

size_t on_body(char* data, size_t size, size_t count, void* user) try {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  long status = 0;
  // The status is asked of the handle because resp.status is set only after the transfer has
  // ended.
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300 && sink->on_data) {
    if (!sink->on_data(data, n)) {
      sink->aborted = true;
      return 0;  // CURLE_WRITE_ERROR
    }
    return n;
  }
  // The test comes before the append, so the body can reach 4095 + 4096 = 8191 bytes and no more.
  // Later pieces are dropped, but n is still returned so that the transfer finishes and its status
  // reaches the caller.
  if (sink->resp->body.size() < 4096) sink->resp->body.append(data, std::min<size_t>(n, 4096));
  return n;
} catch (...) {
  static_cast<BodySink*>(user)->aborted = true;
  return 0;
}

// Keeps a reference to the configuration, which must outlive the session. An endpoint that does
// not parse leaves the origin empty, and then no token is sent.
class Session {
 public:
  explicit Session(const HubConfig& config) : config_(config) {
    curl_init_once();
    if (auto u = parse_url(config.endpoint)) endpoint_origin_ = u->origin();
  }

  // One request without following redirects. The token goes along only when
  // the request's origin is the endpoint's own.
  Result<HttpResponse> request(bool head, const std::string& url,
                               const std::vector<std::string>& extra_headers,
                               BodySink* sink_in = nullptr) {
    // HTTP error codes are not failures here: a 404 comes back as a normal response for the caller
    // to judge. Only a refused URL, a missing handle or a failed transfer gives an error.
    auto parsed = parse_url(url);
    if (!parsed) return fail("refusing to request {}: not an http(s) URL", display_url(url));
    CurlHandle handle;
    if (!handle.get()) return fail("failed to create an HTTP handle");
    CURL* h = handle.get();
    HttpResponse resp;
    BodySink local;
    BodySink* sink = sink_in ? sink_in : &local;
    sink->handle = h;
    // This points into the current call's frame, so the sink may read the response only while the
    // request runs; afterwards callers use the returned copy.
    sink->resp = &resp;

    // libcurl does not copy the list, so it must live until curl_easy_perform has returned.
    HeaderList headers;
    // A compressed answer would break the size check, the resume offsets and the hash, which count
    // the bytes of the file itself.
    headers.add("Accept-Encoding: identity");
    for (const auto& line : extra_headers) headers.add(line);
    // Scheme and port are part of the comparison, so a redirect to another host, or from https to
    // http on the same host, goes out without the token.
    if (config_.token && !endpoint_origin_.empty() && parsed->origin() == endpoint_origin_) {
      headers.add("Authorization: Bearer " + *config_.token);
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
    // The callers follow redirects themselves, so each new target passes through the origin test
    // above as a request of its own.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not mix with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled or trickling transfer ends instead of hanging the run.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, config_.stall_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, config_.stall_seconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    if (rc != CURLE_OK) {
      if (sink->error) return fail(*sink->error);
      // A non-zero status means the response had begun, so the timeout is reported as a stall; a
      // timeout while connecting gets the general message below.
      if (rc == CURLE_OPERATION_TIMEDOUT && resp.status != 0) {
        return fail("transfer from {} stalled: less than {} bytes/s for {} s", display_url(url),
                    config_.stall_bytes_per_second, config_.stall_seconds);
      }
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!why.empty() && why.back() == '\n') why.pop_back();
      return fail("request to {} failed: {}", display_url(url), why);
    }
    return resp;
  }

  const std::string& endpoint_origin() const { return endpoint_origin_; }

 private:
  const HubConfig& config_;
  std::string endpoint_origin_;
};

// Every occurrence of `secret` in `text` replaced, so a server that echoes the
// request's Authorization header cannot put the token into a message.
std::string without_secret(std::string text, const std::optional<std::string>& secret) {
  // An empty secret would match at every position, so it is ruled out first.
  if (!secret || secret->empty()) return text;
  for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
    text.replace(at, secret->size(), "[token]");
    // Skips the 7 characters of "[token]", so a secret that occurs inside the replacement, such as
    // "token", cannot make the loop run forever.
    at += 7;
  }
  return text;
}

// Rebuilds the whole chain of causes, since the secret may sit in an inner error and not just in
// the outermost message.
Error without_secret(const Error& e, const std::optional<std::string>& secret) {
  std::string message = without_secret(e.message(), secret);
  if (!e.cause()) return Error(std::move(message));
  return Error(std::move(message), without_secret(*e.cause(), secret));
}

std::string server_message(const HttpResponse& resp, const std::optional<std::string>& secret) {
  auto msg = resp.header("x-error-message");
  if (!msg) return {};
  // The order matters: control characters go first, as one inside the token would hide it from the
  // search, and the cut to 300 comes last, as it could leave part of a token that no longer
  // matches.
  std::string s = without_secret(header_safe(*msg), secret);
  if (s.size() > 300) s.resize(300);
  return s;
}

// The hub's own error code is looked at before the status because it is more exact: a 401 with
// RepoNotFound is reported as a missing repository or a token problem, not just as a refusal.
Error http_error(const HttpResponse& resp, const RepoId& repo, std::string_view revision,
                 std::string_view file_name, const std::string& url, const std::optional<std::string>& secret) {
  std::string code = resp.header("x-error-code").value_or("");
  std::string msg = server_message(resp, secret);
  std::string suffix = msg.empty() ? "" : ": " + msg;
  long s = resp.status;
  if (code == "EntryNotFound") {
    return Error(fmt::format("{} not found in {} at revision {} (HTTP {}){}", file_name, repo.id(),
                             revision, s, suffix));
  }
  if (code == "RevisionNotFound") {
    return Error(fmt::format("revision {} not found in {} (HTTP {}){}", revision, repo.id(), s, suffix));
  }
  if (code == "RepoNotFound") {
    return Error(fmt::format(
        "repository {} not found, or it needs a token that was not sent or is not valid (HTTP {}){}",
        repo.id(), s, suffix));
  }
  if (code == "GatedRepo") {
    return Error(fmt::format("access to {} is restricted: it is a gated repository (HTTP {}){}",
                             repo.id(), s, suffix));
  }
  if (s == 401) {
    return Error(fmt::format("not authorized to access {} (HTTP 401): check HF_TOKEN{}", repo.id(), suffix));
  }
  if (s == 404) {
    return Error(fmt::format("{} not found at {} (HTTP 404){}", file_name, display_url(url), suffix));
  }
  return Error(fmt::format("HTTP {} from {}{}", s, display_url(url), suffix));
}

// Accepts plain decimal digits with whitespace around them. A sign, an empty value or a number
// beyond 64 bits gives nullopt instead of a wrapped value.
std::optional<uint64_t> parse_u64(std::string_view s) {
  std::string t = trim(s);
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying. With v = 1844674407370955161, d = 5 still passes and gives
    // UINT64_MAX, while for d = 6 the limit drops to 1844674407370955160 and the number is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Once read_metadata has returned this, commit and etag are known to be lower-case hex of a fixed
// length, and so can serve as path components.
struct FileMetadata {
  std::string commit;
  std::string etag;
  uint64_t size = 0;
  std::string location;  // where to download the body from
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Ends the digest, so reset must be called before more data is added.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The work for one file, from cache lookup to the finished link. It holds references to the
// caller's configuration, so it must not outlive the client that made it.
class Fetch {
 public:
  Fetch(const HubConfig& config, const RepoId& repo, std::string revision, std::string file_name,
        const std::shared_ptr<DownloadProgress>& progress)
      : config_(config),
        session_(config),
        repo_(repo),
        cache_(config.cache_dir, repo),
        revision_(std::move(revision)),
        file_(std::move(file_name)),
        progress_(progress) {}

  Result<CachedFile> run() {
    // Already cached for this revision: no request at all.
    std::optional<std::string> known_commit;
    // A full commit hash needs no ref. Anything else, including a shortened hash, is looked up as
    // a ref name, and a name whose recorded commit already has this file is answered without
    // asking the hub whether it has moved.
    if (is_commit_hash(revision_)) {
      known_commit = revision_;
    } else {
      known_commit = cache_.read_ref(revision_);
    }
    if (known_commit) {
      if (auto path = cache_.cached_pointer(*known_commit, file_)) {
        return CachedFile{*path, *known_commit};
      }
    }

    VELKOR_TRY(meta, metadata());
    // True for any revision that is not itself the commit, tags included; only these get a ref
    // file.
    const bool is_branch = meta.commit != revision_;

    // The name may have moved to a commit whose snapshot is already here. Then only the ref needs
    // an update.
    if (auto path = cache_.cached_pointer(meta.commit, file_)) {
      if (is_branch) VELKOR_CHECK(cache_.write_ref(revision_, meta.commit));
      return CachedFile{*path, meta.commit};
    }

    VELKOR_CHECK(make_dirs(cache_.repo_dir() + "/blobs"));
    std::string blob = cache_.blob_path(meta.etag);
    // The first check avoids the lock when the blob is already there. The lock belongs to the
    // ETag, so files with the same content, even under different names or commits of this
    // repository, wait for one download. It is released at the end of this block; linking works by
    // rename and does not need it.
    if (!blob_complete(blob, meta.size)) {
      VELKOR_TRY(lock, FileLock::acquire(cache_.lock_path(meta.etag)));
      // Another process may have finished it while we waited.
      if (!blob_complete(blob, meta.size)) VELKOR_CHECK(download(meta));
      (void)lock;
    }
    VELKOR_TRY(pointer, cache_.link_pointer(meta.commit, file_, meta.etag));
    // The ref is written last, so it always names a commit with a snapshot.
    if (is_branch) VELKOR_CHECK(cache_.write_ref(revision_, meta.commit));
    return CachedFile{pointer, meta.commit};
  }

 private:
  // The revision is encoded as one segment, while the file name keeps its slashes as directories.
  std::string resolve_url(std::string_view revision) const {
    return config_.endpoint + "/" + url_encode(repo_.owner, false) + "/" +
           url_encode(repo_.name, false) + "/resolve/" + url_encode(revision, false) + "/" +
           url_encode(file_, true);
  }

  // Compares the size only and does not hash again; download renames a file to this path only
  // after its own checks.
  static bool blob_complete(const std::string& path, uint64_t size) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == size;
  }

  // HEAD on the resolve URL; relative redirects are followed on the endpoint,
  // an absolute one is where the body lives.
  Result<FileMetadata> metadata() {
    std::string url = resolve_url(revision_);
    // Only relative redirects go round this loop; any other answer ends it with metadata or an
    // error.
    for (int hop = 0;; ++hop) {
      VELKOR_TRY(resp, session_.request(true, url, {}));
      if (resp.status >= 300 && resp.status < 400) {
        auto location = resp.header("location");
        if (!location || location->empty()) {
          return fail("HTTP {} from {} without a Location", resp.status, display_url(url));
        }
        if (!is_absolute_location(*location)) {
          if (hop >= kMaxRedirects) return fail("too many redirects from {}", display_url(resolve_url(revision_)));
          auto next = join_url(url, *location);
          if (!next) return fail("invalid redirect from {}", display_url(url));
          url = *next;
          continue;
        }
        // A protocol-relative location takes the current scheme.
        std::string target = *location;
        if (target.rfind("//", 0) == 0) {
          auto joined = join_url(url, target);
          if (!joined) return fail("invalid redirect from {}", display_url(url));
          target = *joined;
        }
        // The redirect answer itself is read for commit, ETag and size, so the download host is
        // not contacted until the body is wanted.
        return read_metadata(resp, target, url, true);
      }
      if (resp.status >= 200 && resp.status < 300) {
        VELKOR_TRY(meta, read_metadata(resp, url, url, false));
        // The body is asked for at the commit just read: a branch that moves
        // before the GET must not put another commit's bytes under this etag.
        if (meta.commit != revision_) meta.location = resolve_url(meta.commit);
        return meta;
      }
      return fail(http_error(resp, repo_, revision_, file_, url, config_.token));
    }
  }

  // `redirected`: an absolute redirect, whose own length is not the file's.
  Result<FileMetadata> read_metadata(const HttpResponse& resp, const std::string& location,
                                     const std::string& url, bool redirected) {
    FileMetadata meta;
    meta.location = location;
    auto commit = resp.header("x-repo-commit");
    if (!commit) {
      // Without the commit header a full hash in the request can stand in for it, but a branch
      // name cannot, since it does not tell which commit answered.
      if (!is_commit_hash(revision_)) return fail("no commit in the answer of {}", display_url(url));
      meta.commit = revision_;
    } else {
      meta.commit = trim(*commit);
    }
    // The value becomes a directory name and part of a URL, so it must be exactly 40 hex digits.
    // It is cleaned and cut before it goes into the message.
    if (!is_commit_hash(meta.commit)) {
      return fail("invalid commit {:?} in the answer of {}", header_safe(meta.commit).substr(0, 80),
                  display_url(url));
    }
    // Someone who pins a commit must not get the files of another one.
    if (is_commit_hash(revision_) && meta.commit != revision_) {
      return fail("asked for commit {}, the hub answered with commit {}", revision_, meta.commit);
    }
    // The linked ETag goes first because it describes the stored file, while the plain one may
    // describe only this answer.
    auto etag = resp.header("x-linked-etag");
    if (!etag) etag = resp.header("etag");
    if (!etag) return fail("no ETag in the answer of {}", display_url(url));
    meta.etag = normalize_etag(*etag);
    if (!is_valid_etag(meta.etag)) {
      return fail("invalid ETag {:?} in the answer of {}", header_safe(meta.etag).substr(0, 80),
                  display_url(url));
    }
    auto size = resp.header("x-linked-size");
    // A redirect has a length of its own, so content-length is used only when the answer was
    // direct.
    if (!size && !redirected) size = resp.header("content-length");
    if (!size) return fail("no size in the answer of {}", display_url(url));
    auto n = parse_u64(*size);
    if (!n) return fail("invalid size {:?} in the answer of {}", header_safe(*size).substr(0, 40), display_url(url));
    meta.size = *n;
    return meta;
  }

  void report(const DownloadEvent& e) {
    if (progress_) progress_->on_download_progress(e);
  }

  // Hashes what is already in `fd` (a resumed download), up to `length` bytes.
  static Status hash_prefix(int fd, uint64_t length, Sha256& sha) {
    std::vector<char> buf(1 << 20);
    uint64_t done = 0;
    while (done < length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
      // pread takes an explicit offset and leaves the position of fd alone. A result of 0 means
      // the file is shorter than expected, which is an error because the hash would then cover too
      // little.
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? io_error_from_errno(errno) : Error("unexpected end of file"));
      sha.update(buf.data(), static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
    }
    return ok();
  }

  // The caller must hold the lock for this ETag, as two writers in one .incomplete file would mix
  // their bytes. The blob name appears only through the final rename, after the size and, for a
  // SHA-256 ETag, the digest have matched.
  Status download(const FileMetadata& meta) {
    const std::string incomplete = cache_.incomplete_path(meta.etag);
    const std::string blob = cache_.blob_path(meta.etag);
    VELKOR_CHECK(check_free_space(meta, incomplete));
    int fd = ::open(incomplete.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      return fail(io_error_from_errno(errno).context(fmt::format("failed to open {}", incomplete)));
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};

    // A 40-digit git object id also covers a header that git puts before the content, so it cannot
    // be compared with a plain hash of the file; for those the size is the only check.
    const bool check_sha = is_hex_of_length(meta.etag, 64);
    Sha256 sha;
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(io_error_from_errno(errno).context("failed to stat " + incomplete));
    uint64_t have = static_cast<uint64_t>(st.st_size);
    // More bytes than announced cannot be the start of this file, so nothing of it is worth
    // resuming.
    if (have > meta.size) {
      if (::ftruncate(fd, 0) != 0) return fail(io_error_from_errno(errno).context("failed to truncate " + incomplete));
      have = 0;
    }
    // SHA-256 needs the bytes in order, so the part already on disk has to be hashed before any
    // new data arrives.
    if (check_sha && have > 0) VELKOR_CHECK(hash_prefix(fd, have, sha));

    report(DownloadStarted{meta.size});
    // When an earlier run received everything but stopped before the rename, have equals the size.
    // No request is made then, and the file goes straight to the checks below. An empty file takes
    // the same way.
    if (have < meta.size) {
      auto got = transfer(meta, fd, have, sha, check_sha);
      if (!got) {
        // Nothing arrived (a refused redirect, an error answer): no empty blob
        // is left for a resume that has nothing to resume.
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_size == 0) ::unlink(incomplete.c_str());
        return fail(std::move(got).error());
      }
      have = *got;
    }
    if (have != meta.size) {
      // Short: kept for a later resume.
      return fail("download of {} is incomplete: {} of {} bytes", file_, have, meta.size);
    }
    if (check_sha) {
      // The bad file is removed because at full length it would otherwise be taken as complete by
      // the next run, which would fail on the same digest again.
      std::string digest = sha.hex();
      if (digest != meta.etag) {
        ::unlink(incomplete.c_str());
        return fail("checksum mismatch for {}: expected sha256 {}, got {}", file_, meta.etag, digest);
      }
    }
    if (::rename(incomplete.c_str(), blob.c_str()) != 0) {
      return fail(io_error_from_errno(errno).context(fmt::format("failed to rename {} to {}", incomplete, blob)));
    }
    report(DownloadFinished{});
    return ok();
  }

  // The bytes still to come must fit into the cache's file system; checked
  // before any body byte is asked for.
  Status check_free_space(const FileMetadata& meta, const std::string& incomplete) const {
    uint64_t have = 0;
    struct stat st;
    if (::stat(incomplete.c_str(), &st) == 0 && S_ISREG(st.st_mode)) have = static_cast<uint64_t>(st.st_size);
    // Nothing more to write, or a file that is too long and will be truncated by download.
    if (have >= meta.size) return ok();
    struct statvfs fs;
    const std::string blobs = cache_.repo_dir() + "/blobs";
    if (::statvfs(blobs.c_str(), &fs) != 0) return ok();  // unknown: the writes will tell
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    // Counts only the missing part: with 1000 bytes announced and 400 already here, 600 free bytes
    // are enough. The subtraction cannot wrap because have < meta.size was established above.
    if (meta.size - have > free_bytes) {
      return fail("not enough free space for {}: {} bytes announced, {} bytes free in {}", file_, meta.size,
                  free_bytes, blobs);
    }
    return ok();
  }

  // GETs the body from byte `have` on, appending to `fd`; gives the new length.
  Result<uint64_t> transfer(const FileMetadata& meta, int fd, uint64_t have, Sha256& sha,
                            bool check_sha) {
    std::string url = meta.location;
    // Allows a single fresh start, so a server that keeps answering 416 ends in an error and not
    // in a loop.
    bool retried_416 = false;
    // Drops what the file holds and starts the hash over.
    auto start_over = [&]() -> Status {
      if (::ftruncate(fd, 0) != 0) {
        return fail(io_error_from_errno(errno).context("failed to truncate the partial download"));
      }
      if (check_sha) sha.reset();
      return ok();
    };
    for (int hop = 0;; ++hop) {
      std::vector<std::string> headers;
      if (have > 0) headers.push_back(fmt::format("Range: bytes={}-", have));
      // have is the resume point asked for and stays fixed during a request; written is the length
      // reached so far. It starts again from have on each hop.
      uint64_t written = have;
      bool started = false;
      std::optional<Error> failure;
      BodySink sink;
      sink.on_data = [&](const char* data, size_t n) -> bool {
        // Decides at the first piece where the bytes belong, before any is written. A server may
        // ignore the Range header and send the whole file, and putting that behind the old bytes
        // would spoil it.
        if (!started) {
          started = true;
          long status = 0;
          curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
          if (status == 206) {
            auto range = sink.resp->header("content-range");
            uint64_t start = 0;
            if (range) {
              std::string r = trim(*range);
              size_t sp = r.find(' ');
              size_t dash = r.find('-');
              if (sp != std::string::npos && dash != std::string::npos && dash > sp) {
                // "bytes 100-199/200" has its space at 5 and its dash at 9, so the 3 characters
                // from 6 on give 100. An unreadable value becomes UINT64_MAX, which cannot equal
                // have, as have is below the file size here.
                start = parse_u64(std::string_view(r).substr(sp + 1, dash - sp - 1)).value_or(UINT64_MAX);
              } else {
                start = UINT64_MAX;
              }
            }
            // A 206 without the header leaves start at 0, so it is accepted only when the download
            // began at 0 as well.
            if (start != have) {
              failure = Error(fmt::format("unexpected Content-Range from {}", display_url(url)));
              return false;
            }
          } else {
            // A full body: start over.
            if (auto s = start_over(); !s) {
              failure = std::move(s).error();
              return false;
            }
            written = 0;
          }
        }
        // Written as a subtraction so that it cannot overflow; written does not exceed meta.size.
        // With size 100 and 90 written, a piece of 11 bytes is refused before any of it reaches
        // the file.
        if (n > meta.size - written) {
          failure = Error(fmt::format("{} sent more than the {} bytes announced", display_url(url), meta.size));
          return false;
        }
        size_t off = 0;
        // pwrite may take only part of the data, so the loop goes on from where it stopped.
        while (off < n) {
          ssize_t w = ::pwrite(fd, data + off, n - off, static_cast<off_t>(written + off));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            failure = io_error_from_errno(errno).context("failed to write the download");
            return false;
          }
          off += static_cast<size_t>(w);
        }
        if (check_sha) sha.update(data, n);
        written += n;
        report(DownloadAdvanced{written, meta.size});
        return true;
      };
      auto resp = session_.request(false, url, headers, &sink);
      // This must come before the check of resp: when the sink stops the transfer, libcurl reports
      // a mere write error, which would hide the real reason.
      if (failure) return fail(*failure);
      if (!resp) {
        // Keep what arrived; the next run resumes from it.
        if (written == 0) return fail(std::move(resp).error());
        return fail(std::move(resp).error().context(fmt::format(
            "download of {} stopped at {} of {} bytes; the next run resumes from there", file_, written, meta.size)));
      }
      if (resp->status >= 300 && resp->status < 400) {
        auto location = resp->header("location");
        if (!location || location->empty() || hop >= kMaxRedirects) {
          return fail("bad redirect from {}", display_url(url));
        }
        // Absolute locations are used byte for byte (signed links).
        if (is_absolute_location(*location) && location->rfind("//", 0) != 0) {
          url = *location;
        } else {
          auto next = join_url(url, *location);
          if (!next) return fail("invalid redirect from {}", display_url(url));
          url = *next;
        }
        continue;
      }
      // The next request carries no Range header, since have is 0 again. This also uses up one
      // hop.
      if (resp->status == 416 && have > 0 && !retried_416) {
        // The server refuses our resume point: start over.
        retried_416 = true;
        VELKOR_CHECK(start_over());
        have = 0;
        continue;
      }
      if (resp->status < 200 || resp->status >= 300) {
        return fail(http_error(*resp, repo_, revision_, file_, url, config_.token));
      }
      // With an empty body the sink was not called, so the old bytes are still in the file. After
      // a 200 they are dropped and the length becomes 0, which download reports as incomplete.
      if (!started) {
        // An empty 200 answer: the file is empty, or the body was lost.
        if (resp->status == 200 && have > 0) {
          VELKOR_CHECK(start_over());
          written = 0;
        }
      }
      return written;
    }
  }

  const HubConfig& config_;
  Session session_;
  RepoId repo_;
  RepoCache cache_;
  std::string revision_;
  std::string file_;
  std::shared_ptr<DownloadProgress> progress_;
};

}  // namespace

// Reads the environment only through the given function, so a caller can supply its own values.
// Fails on a bad endpoint, when no cache directory can be derived, and on a token with control
// characters.
Result<HubConfig> hub_config_from(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  // A variable set to an empty string counts as unset, so the next choice in each chain below
  // applies.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto v = getenv(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  HubConfig config;

  if (auto endpoint = env("HF_ENDPOINT")) {
    // Trailing slashes are removed because resolve_url adds its own. An endpoint of only slashes
    // or blanks becomes empty and fails the check below.
    std::string e = trim(*endpoint);
    while (!e.empty() && e.back() == '/') e.pop_back();
    config.endpoint = e;
  }
  if (!parse_url(config.endpoint)) {
    return fail("invalid HF_ENDPOINT {:?}: not an http(s) URL", header_safe(config.endpoint));
  }

  // The base directory serves both the cache and the token file. It is worked out even when the
  // cache variable is set, because the token lookup may still need it.
  std::optional<std::string> hf_home;
  if (auto v = env("HF_HOME")) {
    hf_home = expand_home(*v, getenv);
  } else if (auto xdg = env("XDG_CACHE_HOME")) {
    hf_home = expand_home(*xdg, getenv) + "/huggingface";
  } else if (auto home = env("HOME")) {
    hf_home = *home + "/.cache/huggingface";
  }
  if (auto v = env("HF_HUB_CACHE")) {
    config.cache_dir = expand_home(*v, getenv);
  } else if (auto legacy = env("HUGGINGFACE_HUB_CACHE")) {
    config.cache_dir = expand_home(*legacy, getenv);
  } else if (hf_home) {
    config.cache_dir = *hf_home + "/hub";
  } else {
    return fail("cannot locate the Hugging Face cache: none of HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME and HOME is set");
  }

  std::optional<std::string> token;
  // An HF_TOKEN of only blanks still takes this branch: it ends as no token, and the token file is
  // not read.
  if (auto t = env("HF_TOKEN")) {
    token = trim(*t);
  } else {
    std::optional<std::string> path;
    if (auto p = env("HF_TOKEN_PATH")) {
      path = expand_home(*p, getenv);
    } else if (hf_home) {
      path = *hf_home + "/token";
    }
    if (path) {
      int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      // A token file that cannot be opened is no error; requests then go out without a token.
      if (fd >= 0) {
        std::string content;
        char buf[4096];
        ssize_t n;
        // The size is tested before each read, so a huge file or an endless device stops the loop
        // soon after 64 KiB. An interrupted read is tried again, while other errors end it with
        // what was read so far.
        while (content.size() < 65536 && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
          if (n > 0) content.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        token = trim(content);
      }
    }
  }
  if (token && token->empty()) token.reset();
  // Comes after both sources, so it overrides a token from the variable as well as one from the
  // file.
  if (truthy(getenv("HF_HUB_DISABLE_IMPLICIT_TOKEN"))) token.reset();
  if (token) {
    // Trimming removed line ends at the edges only. One in the middle would break the header into
    // two lines, so it is refused and not silently dropped.
    for (unsigned char c : *token) {
      // The token goes into a header line; the message never shows it.
      if (c < 0x20 || c == 0x7f) return fail("the Hugging Face token holds control characters");
    }
  }
  config.token = std::move(token);

  curl_init_once();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  config.user_agent = fmt::format("velkor-generate/0.1.0; libcurl/{}", info ? info->version : "unknown");
  if (auto origin = env("HF_HUB_USER_AGENT_ORIGIN")) {
    config.user_agent += "; origin/" + header_safe(*origin);
  }
  return config;
}

Result<HubConfig> hub_config_from_env() {
  // The text is copied at once because the pointer from std::getenv may become invalid when the
  // environment changes.
  return hub_config_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

HubClient::HubClient(HubConfig config) : config_(std::move(config)) {}

Result<HubClient> HubClient::from_env() {
  VELKOR_TRY(config, hub_config_from_env());
  return HubClient(std::move(config));
}

Result<std::string> HubClient::fetch(std::string_view repo_id, std::string_view file_name,
                                     const std::shared_ptr<DownloadProgress>& progress) const {
  VELKOR_TRY(file, fetch_at(repo_id, "main", file_name, progress));
  return file.path;
}

Result<CachedFile> HubClient::fetch_at(std::string_view repo_id, std::string_view revision,
                                       std::string_view file_name,
                                       const std::shared_ptr<DownloadProgress>& progress) const {
  // These checks must pass before Fetch is built, since it makes cache paths and URLs from the
  // three values without checking them again.
  VELKOR_TRY(repo, parse_repo_id(repo_id));
  VELKOR_CHECK(check_revision(revision));
  VELKOR_CHECK(check_file_name(file_name));
  try {
    Fetch fetch(config_, repo, std::string(revision), std::string(file_name), progress);
    auto fetched = fetch.run();
    // Texts from the server (error messages, header values, redirect targets)
    // reach these messages; none of them may carry the token out.
    if (!fetched) return fail(without_secret(fetched.error(), config_.token));
    return fetched;
  } catch (const std::exception& e) {  // out of memory, mostly: an error, not an abort
    return fail("download of {} failed: {}", file_name, e.what());
  }
}

// Builds a new client on each call, so the environment and the token file are read again every
// time; a caller with many files can keep one HubClient instead.
Result<std::string> hf_fetch_file(std::string_view repo_id, std::string_view file_name,
                                  const std::shared_ptr<DownloadProgress>& progress) {
  auto client = HubClient::from_env();
  if (!client) return fail(std::move(client).error().context("failed to initialize Hugging Face client"));
  return client->fetch(repo_id, file_name, progress);
}

}  // namespace velkor::hub
