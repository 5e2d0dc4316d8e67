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
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
// status and body are the answer, not a failure of the transfer.
bool is_status_error(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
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

// One request and its answer, redirects not followed.
struct Answer {
    int status = 0;
    std::string body;
    std::optional<QUrl> location;  // of a redirect
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<Answer> get_once(QNetworkAccessManager& manager, const QSslConfiguration& ssl, const QUrl& url,
                        const HttpsRequest& request, std::chrono::steady_clock::time_point deadline) {
    const std::string too_late = "no complete answer within " + seconds_text(request.total_timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{too_late};
    if (ending.load()) return Error{std::string(kRequestsEnded)};

    QNetworkRequest get(url);
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The manager has no cache, so nothing is stored and no cache header is sent.
    get.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(updater_user_agent()));
    if (!request.accept.empty()) get.setRawHeader("Accept", QByteArray::fromStdString(request.accept));
    get.setSslConfiguration(ssl);

    std::optional<std::string> failure;  // why this side ended the request
    std::string body;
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
    const auto stop = [&](std::string why) {
        if (failure || r->isFinished()) return;
        failure = std::move(why);
        r->abort();
    };
    const auto take = [&] {
        if (failure || !r->isOpen()) return;
        const QByteArray chunk = r->readAll();
        if (body.size() + static_cast<std::size_t>(chunk.size()) > request.max_bytes) {
            stop("the answer is larger than " + std::to_string(request.max_bytes) + " bytes");
            return;
        }
        body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    };

    QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
        idle.start();
        take();
    });
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [&] { idle.start(); });
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&] {
        idle.start();
        // A declared length over the limit ends the request before its body arrives.
        bool ok = false;
        const qulonglong declared = r->header(QNetworkRequest::ContentLengthHeader).toULongLong(&ok);
        if (ok && declared > request.max_bytes) {
            stop("the answer is larger than " + std::to_string(request.max_bytes) + " bytes");
        }
    });
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&total, &QTimer::timeout, r, [&] { stop(too_late); });
    QObject::connect(&idle, &QTimer::timeout, r,
                     [&] { stop("the server sent nothing for " + seconds_text(request.idle_timeout)); });
    QObject::connect(&watch, &QTimer::timeout, r, [&] {
        if (ending.load()) stop(std::string(kRequestsEnded));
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
    const QNetworkReply::NetworkError error = r->error();
    if (error != QNetworkReply::NoError && !(status.isValid() && is_status_error(error))) {
        return Error{r->errorString().toStdString()};
    }
    const int code = status.isValid() ? status.toInt() : 0;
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
        // Redirects are followed here rather than by Qt, which may send a redirected request
        // twice: every hop is checked, counted and under the same time limit.
        for (int redirects = 0; !result; ++redirects) {
            Result<Answer> answer = get_once(manager, ssl, url, request, deadline);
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
