#include "update/https_fetch.h"

#include <curl/curl.h>

#include <QLocale>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app_config.h"

namespace quenby::update {
namespace {

using Clock = std::chrono::steady_clock;

// How often a request under way looks whether the application is ending or the server is silent.
constexpr long kEndingPollMs = 50;

std::mutex ending_mutex;
std::atomic<bool> ending{false};

// CURL and CURLM are the same type to C++: each handle has its own deleter.
struct EasyDelete {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDelete {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlDelete {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(char* text) const { curl_free(text); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDelete>;

// libcurl is set up once, before any request.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// An absolute https address with a host, as libcurl reads it (no white space, a valid host).
bool is_https(const std::string& url) {
    const CurlPtr<CURLU> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    const bool has_scheme = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    const CurlPtr<char> scheme_text(scheme);
    const bool has_host = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    const CurlPtr<char> host_text(host);
    return has_scheme && has_host && scheme && host && *host && std::strcmp(scheme, "https") == 0;
}

std::string host_of(const char* url) {
    const CurlPtr<CURLU> parsed(curl_url());
    char* host = nullptr;
    if (!parsed || url == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    const CurlPtr<char> owned(host);
    return host;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (whole >= 1 && duration == std::chrono::seconds(whole)) return std::to_string(whole) + " s";
    return std::to_string(duration.count()) + " ms";
}

bool starts_with_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The languages the request names, as the application's HTTP requests always have: the
// system's locale, then English, then any.
std::string accept_language() {
    const std::string locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-')).toStdString();
    if (locale == "C") return "en,*";
    if (locale.starts_with("en-")) return locale + ",*";
    return locale + ",en,*";
}

// The most of the heads of all the answers one request brings: its redirects and interim answers.
constexpr std::size_t kMaxAllHeadBytes = 16 * kMaxHeadBytes;

std::string head_too_large() { return "the answer's head is larger than " + std::to_string(kMaxHeadBytes) + " bytes"; }

// Where the body of an answer goes.
enum class Into { Memory, Sink, Nowhere };

// One request under way, over all its redirects.
struct Transfer {
    explicit Transfer(const HttpsRequest& r)
        : request(r),
          too_large("the answer is larger than " + std::to_string(r.max_bytes) + " bytes"),
          into(r.sink ? Into::Nowhere : Into::Memory) {}

    const HttpsRequest& request;
    const std::string too_large;
    CURL* easy = nullptr;
    std::optional<std::string> failure;  // why this side ended the request
    std::string body;
    std::size_t head_bytes = 0;  // of the current answer's head
    std::size_t all_head_bytes = 0;  // of every answer's head (redirects, interim answers)
    std::size_t body_bytes = 0;  // of the current answer's body
    bool head_complete = true;  // the current answer's head has ended (or none has begun)
    int status = 0;  // of the current answer
    Into into;
    Clock::time_point last_heard = Clock::now();

    void stop(std::string why) {
        if (!failure) failure = std::move(why);
    }
};

// Each line of an answer's head (status line, header lines, the empty line that ends it; the
// trailers of a chunked body). libcurl hands over only whole lines and ends the request itself at
// a line over 100 KiB; the head as a whole is bounded here.
std::size_t on_head_line(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    t.last_heard = Clock::now();
    if (t.head_complete && line.starts_with("HTTP/")) {
        // A new answer: the first, an interim one, or the next after a redirect.
        t.head_bytes = 0;
        t.body_bytes = 0;
        t.head_complete = false;
        const std::size_t space = line.find(' ');
        t.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    t.head_bytes += bytes;
    t.all_head_bytes += bytes;
    if (t.head_bytes > kMaxHeadBytes || t.all_head_bytes > kMaxAllHeadBytes) {
        t.stop(head_too_large());
        return 0;
    }
    if (starts_with_case(line, "content-encoding:")) {
        const std::string_view encoding = trimmed(line.substr(17));
        if (!encoding.empty() && !(encoding.size() == 8 && starts_with_case(encoding, "identity"))) {
            t.stop("the server sent a compressed answer, which was not asked for");
            return 0;
        }
    }
    if (!t.head_complete && trimmed(line).empty()) {
        t.head_complete = true;
        if (t.request.sink) t.into = t.status >= 200 && t.status <= 299 ? Into::Sink : Into::Nowhere;
    }
    return bytes;
}

// The body of the answer that is not followed elsewhere, as it arrives.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    t.last_heard = Clock::now();
    t.body_bytes += bytes;
    if (t.body_bytes > t.request.max_bytes) {
        t.stop(t.too_large);
        return bytes == 0 ? 1 : 0;
    }
    const std::string_view piece(data, bytes);
    if (t.into == Into::Memory) {
        t.body.append(piece);
    } else if (t.into == Into::Sink) {
        if (Result<void> taken = t.request.sink(piece); !taken) {
            t.stop(taken.error());
            return bytes == 0 ? 1 : 0;
        }
    }
    return bytes;
}

#ifdef QUENBY_UPDATE_TESTING
std::mutex test_authorities_mutex;
std::string test_authorities;
#endif

// The error of a request that libcurl ended, in the words the updater has always used.
std::string failure_text(CURLcode code, const char* detail, const Transfer& t, std::chrono::milliseconds elapsed) {
    const std::string told = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
    switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
        return "the server redirected more than " + std::to_string(kMaxRedirects) + " times";
    // The first address was checked before the request: these come from a redirect's target.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return "the server redirected to an address that is not an https address";
    case CURLE_FILESIZE_EXCEEDED:
        return t.too_large;
    case CURLE_OPERATION_TIMEDOUT:
        if (t.request.min_bytes_per_window > 0 && elapsed < t.request.total_timeout) {
            return "the server sent fewer than " + std::to_string(t.request.min_bytes_per_window) + " bytes in " +
                   seconds_text(t.request.rate_window);
        }
        return "no complete answer within " + seconds_text(t.request.total_timeout);
    case CURLE_COULDNT_RESOLVE_HOST: {
        char* url = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
        return "Host " + host_of(url) + " not found";
    }
    case CURLE_COULDNT_CONNECT: {
        long os_error = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
        return os_error != 0 ? std::string(std::strerror(static_cast<int>(os_error))) : told;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "SSL handshake failed: " + told;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return "Connection closed";
    case CURLE_OUT_OF_MEMORY:
        // libcurl's own bound on one line of the head (100 KiB), before any body arrived.
        if (!t.head_complete || t.body_bytes == 0) return head_too_large();
        return told;
    default:
        return told;
    }
}

}  // namespace

void end_all_requests() {
    const std::lock_guard lock(ending_mutex);
    ending.store(true);
}

Result<void> unless_ending(const std::function<Result<void>()>& step) {
    const std::lock_guard lock(ending_mutex);
    if (ending.load()) return Error{std::string(kRequestsEnded)};
    return step();
}

std::string updater_user_agent() { return std::string(config::kProductName) + "/" + config::kVersion; }

#ifdef QUENBY_UPDATE_TESTING
Result<void> trust_only_for_tests(std::string_view pem) {
    if (!pem.empty() && pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
        return Error{"no certificate in the text"};
    }
    const std::lock_guard lock(test_authorities_mutex);
    test_authorities = std::string(pem);
    return {};
}
#endif

Result<HttpsResponse> https_get(const HttpsRequest& request) {
    if (!is_https(request.url)) return Error{"the address is not an https address"};
    if (ending.load()) return Error{std::string(kRequestsEnded)};
    if (!curl_ready()) return Error{"the network layer could not be started"};

    const std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
    const std::unique_ptr<CURLM, MultiDelete> multi(curl_multi_init());
    if (!easy || !multi) return Error{"the network layer could not be started"};
    Transfer transfer(request);
    transfer.easy = easy.get();

    curl_slist* headers = nullptr;
    const auto add_header = [&headers](const std::string& line) {
        if (curl_slist* longer = curl_slist_append(headers, line.c_str())) headers = longer;
    };
    // libcurl sends "Accept: */*" unless told otherwise: an empty value sends none.
    add_header("Accept:" + (request.accept.empty() ? std::string() : " " + request.accept));
    // The body as it is: nothing is decoded, so what arrives is what the server sent and every
    // limit applies to it.
    add_header("Accept-Encoding: identity");
    // As the updater's requests have always carried them.
    add_header("Accept-Language: " + accept_language());
    add_header("Connection: Keep-Alive");
    const CurlPtr<curl_slist> header_list(headers);
    char detail[CURL_ERROR_SIZE] = {};

    CURL* const e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // HTTP/1.1 only: its head is the one whose bounds are known here.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_USERAGENT, updater_user_agent().c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_TRANSFER_ENCODING, 0L);
    // No proxy from the environment: the request goes to the address it names.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A request ended while its host name is still being looked up leaves the lookup's thread to
    // finish by itself rather than waiting for it (up to the resolver's own 30 s or more).
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    // The server's certificate is always verified, against the system's authorities and the host.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef QUENBY_UPDATE_TESTING
    {
        const std::lock_guard lock(test_authorities_mutex);
        if (!test_authorities.empty()) {
            curl_blob blob{test_authorities.data(), test_authorities.size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
    }
#endif
    // A declared length over the limit ends an answer before its body; the body's own count is
    // kept in on_body, for answers without a declared length.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.min_bytes_per_window > 0) {
        const long window = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(request.rate_window).count()));
        const long per_second = static_cast<long>((request.min_bytes_per_window + window - 1) / window);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, per_second);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, window);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_head_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);

    // The multi interface, so that the application's end and the server's silence are seen while
    // the request waits.
    const auto started = Clock::now();
    transfer.last_heard = started;
    curl_multi_add_handle(multi.get(), e);
    std::optional<CURLcode> result;
    while (!transfer.failure) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
            transfer.stop(curl_multi_strerror(code));
            break;
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
        }
        if (result || running == 0) break;
        if (ending.load()) {
            transfer.stop(std::string(kRequestsEnded));
        } else if (Clock::now() - transfer.last_heard >= request.idle_timeout) {
            transfer.stop("the server sent nothing for " + seconds_text(request.idle_timeout));
        } else {
            const auto left = request.idle_timeout - (Clock::now() - transfer.last_heard);
            const long wait = std::min<long>(kEndingPollMs, std::max<long>(1, static_cast<long>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count())));
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }
    curl_multi_remove_handle(multi.get(), e);
    if (transfer.failure) return Error{*transfer.failure};
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (!result) return Error{"the request ended without an answer"};
    if (*result != CURLE_OK) return Error{failure_text(*result, detail, transfer, elapsed)};

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 599) return Error{"the server gave no final answer"};
    return HttpsResponse{static_cast<int>(status), std::move(transfer.body)};
}

}  // namespace quenby::update
