#include "update/https_fetch.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app_config.h"

#ifdef QUENBY_UPDATE_TESTING
#include <QList>
#include <QSslCertificate>
#include <mutex>
#endif

namespace quenby::update {
namespace {

// How often a request under way looks whether the application is ending.
constexpr int kEndingPollMs = 50;

std::mutex ending_mutex;
std::atomic<bool> ending{false};

bool is_https(const QUrl& url) {
    return url.isValid() && url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 &&
           !url.host().isEmpty();
}

// Errors that Qt derives from an HTTP status of 400 and above: the server did answer, so the
// status and body are the answer, not a failure of the transfer. Qt gives some of these codes to
// failures of its own as well (UnknownContentError to a body it could not decode, with the
// status 200), so they count as the server's answer only beside such a status.
bool is_status_error(QNetworkReply::NetworkError error, int status) {
    const int code = static_cast<int>(error);
    return status >= 400 &&
           ((code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
            error == QNetworkReply::ProtocolInvalidOperationError ||
            (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError));
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (whole >= 1 && duration == std::chrono::seconds(whole)) return std::to_string(whole) + " s";
    return std::to_string(duration.count()) + " ms";
}

int timer_interval(std::chrono::milliseconds duration) {
    constexpr long long kLongest = 0x7fffffff;
    const long long ms = duration.count();
    return static_cast<int>(ms < 1 ? 1 : (ms > kLongest ? kLongest : ms));
}

// The most of a body that Qt holds at a time; the rest waits in the network until it is read.
constexpr qint64 kReadBufferBytes = 256 * 1024;
// The most read from Qt at a time.
constexpr std::size_t kPieceBytes = 64 * 1024;

// What a request has brought so far, over all its redirects, for its least rate: the bytes and
// samples of their count, the oldest first, no more than one per sixteenth of the window.
struct Progress {
    std::size_t received = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>> samples;

    // Fails when fewer than `least` bytes came over the last `window`, once a window has passed.
    bool too_slow(std::size_t least, std::chrono::milliseconds window) {
        if (least == 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (samples.empty() || now - samples.back().first >= window / 16) samples.emplace_back(now, received);
        while (samples.size() >= 2 && now - samples[1].first >= window) samples.pop_front();
        return now - samples.front().first >= window && received - samples.front().second < least;
    }
};

// One request and its answer, redirects not followed.
struct Answer {
    int status = 0;
    std::string body;
    std::optional<QUrl> location;  // of a redirect
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the body of an answer goes.
enum class Into { Memory, Sink, Nowhere };

Result<Answer> get_once(QNetworkAccessManager& manager, const QSslConfiguration& ssl, const QUrl& url,
                        const HttpsRequest& request, std::chrono::steady_clock::time_point deadline,
                        Progress& progress) {
    const std::string too_late = "no complete answer within " + seconds_text(request.total_timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{too_late};
    if (ending.load()) return Error{std::string(kRequestsEnded)};

    QNetworkRequest get(url);
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The manager has no cache, so nothing is stored and no cache header is sent.
    get.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(updater_user_agent()));
    if (!request.accept.empty()) get.setRawHeader("Accept", QByteArray::fromStdString(request.accept));
    // The body as it is: Qt then decodes nothing, so what arrives is what the server sent and
    // every limit applies to it.
    get.setRawHeader("Accept-Encoding", "identity");
    // HTTP/1.1: Qt then reads from the connection only as far as the reply's read buffer has room,
    // whereas over HTTP/2 it grants the server more as soon as data arrives, read or not.
    get.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    get.setSslConfiguration(ssl);

    const std::string too_large = "the answer is larger than " + std::to_string(request.max_bytes) + " bytes";
    std::optional<std::string> failure;  // why this side ended the request
    std::string body;
    std::size_t body_bytes = 0;
    Into into = request.sink ? Into::Nowhere : Into::Memory;
    std::vector<char> piece(kPieceBytes);
    QEventLoop loop;
    QTimer total;
    total.setSingleShot(true);
    total.setInterval(timer_interval(left));
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(timer_interval(request.idle_timeout));
    QTimer watch;
    watch.setInterval(kEndingPollMs);

    const std::unique_ptr<QNetworkReply> reply(manager.get(get));
    QNetworkReply* const r = reply.get();
    r->setReadBufferSize(kReadBufferBytes);
    const auto stop = [&](std::string why) {
        if (failure || r->isFinished()) return;
        failure = std::move(why);
        r->abort();
    };
    const auto take = [&] {
        while (!failure && r->isOpen()) {
            const qint64 got = r->read(piece.data(), static_cast<qint64>(piece.size()));
            if (got <= 0) return;
            const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
            progress.received += bytes.size();
            body_bytes += bytes.size();
            if (body_bytes > request.max_bytes) {
                stop(too_large);
                return;
            }
            if (into == Into::Memory) {
                body.append(bytes);
            } else if (into == Into::Sink) {
                if (Result<void> taken = request.sink(bytes); !taken) stop(taken.error());
            }
        }
    };

    QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
        idle.start();
        take();
    });
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [&](qint64 received) {
        idle.start();
        if (received > 0 && static_cast<std::size_t>(received) > request.max_bytes) stop(too_large);
    });
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&] {
        idle.start();
        // A declared length over the limit ends the request before its body arrives.
        bool ok = false;
        const qulonglong declared = r->header(QNetworkRequest::ContentLengthHeader).toULongLong(&ok);
        if (ok && declared > request.max_bytes) stop(too_large);
        const QByteArray encoding = r->rawHeader("Content-Encoding").trimmed();
        if (!encoding.isEmpty() && encoding.compare("identity", Qt::CaseInsensitive) != 0) {
            stop("the server sent a compressed answer, which was not asked for");
        }
        if (request.sink) {
            const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            into = status >= 200 && status <= 299 ? Into::Sink : Into::Nowhere;
        }
    });
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&total, &QTimer::timeout, r, [&] { stop(too_late); });
    QObject::connect(&idle, &QTimer::timeout, r,
                     [&] { stop("the server sent nothing for " + seconds_text(request.idle_timeout)); });
    QObject::connect(&watch, &QTimer::timeout, r, [&] {
        if (ending.load()) {
            stop(std::string(kRequestsEnded));
        } else if (progress.too_slow(request.min_bytes_per_window, request.rate_window)) {
            stop("the server sent fewer than " + std::to_string(request.min_bytes_per_window) + " bytes in " +
                 seconds_text(request.rate_window));
        }
    });

    total.start();
    idle.start();
    watch.start();
    if (!r->isFinished()) loop.exec();
    total.stop();
    idle.stop();
    watch.stop();
    take();
    QObject::disconnect(r, nullptr, nullptr, nullptr);
    if (failure) return Error{*failure};

    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.isValid() ? status.toInt() : 0;
    const QNetworkReply::NetworkError error = r->error();
    if (error != QNetworkReply::NoError && !is_status_error(error, code)) return Error{r->errorString().toStdString()};
    if (code < 200 || code > 599) return Error{"the server gave no final answer"};

    Answer answer{code, std::move(body), std::nullopt};
    const QByteArray location = r->rawHeader("Location");
    if (is_redirect(code) && !location.isEmpty()) {
        answer.location = QUrl(QString::fromUtf8(location), QUrl::StrictMode);
    }
    return answer;
}

#ifdef QUENBY_UPDATE_TESTING
std::mutex test_authorities_mutex;
QList<QSslCertificate> test_authorities;

void apply_test_authorities(QSslConfiguration& ssl) {
    const std::lock_guard lock(test_authorities_mutex);
    if (!test_authorities.isEmpty()) ssl.setCaCertificates(test_authorities);
}
#endif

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
    QList<QSslCertificate> authorities;
    if (!pem.empty()) {
        authorities = QSslCertificate::fromData(QByteArray(pem.data(), static_cast<qsizetype>(pem.size())), QSsl::Pem);
        if (authorities.isEmpty()) return Error{"no certificate in the text"};
    }
    const std::lock_guard lock(test_authorities_mutex);
    test_authorities = authorities;
    return {};
}
#endif

Result<HttpsResponse> https_get(const HttpsRequest& request) {
    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!is_https(url)) return Error{"the address is not an https address"};

    std::optional<Result<HttpsResponse>> result;
    {
        QNetworkAccessManager manager;
        manager.setAutoDeleteReplies(false);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setProtocol(QSsl::SecureProtocols);
#ifdef QUENBY_UPDATE_TESTING
        apply_test_authorities(ssl);
#endif
        const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
        Progress progress;
        (void)progress.too_slow(request.min_bytes_per_window, request.rate_window);
        // Redirects are followed here rather than by Qt, which may send a redirected request
        // twice: every hop is checked, counted and under the same time limit.
        for (int redirects = 0; !result; ++redirects) {
            Result<Answer> answer = get_once(manager, ssl, url, request, deadline, progress);
            if (!answer) {
                result = Error{answer.error()};
            } else if (!is_redirect(answer->status) || !answer->location) {
                result = HttpsResponse{answer->status, std::move(answer->body)};
            } else if (redirects == kMaxRedirects) {
                result = Error{"the server redirected more than " + std::to_string(kMaxRedirects) + " times"};
            } else {
                const QUrl target = url.resolved(*answer->location);
                if (!answer->location->isValid() || !is_https(target)) {
                    result = Error{"the server redirected to an address that is not an https address"};
                }
                url = target;
            }
        }
    }
    // The manager leaves deferred deletions behind on this thread; a pool thread runs no event
    // loop of its own to carry them out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return std::move(*result);
}

}  // namespace quenby::update
