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

#include <memory>
#include <optional>

#include "app_config.h"

#ifdef QUENBY_UPDATE_TESTING
#include <QList>
#include <QSslCertificate>
#include <mutex>
#endif

namespace quenby::update {
namespace {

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

#ifdef QUENBY_UPDATE_TESTING
std::mutex test_authorities_mutex;
QList<QSslCertificate> test_authorities;

void apply_test_authorities(QSslConfiguration& ssl) {
    const std::lock_guard lock(test_authorities_mutex);
    if (!test_authorities.isEmpty()) ssl.setCaCertificates(test_authorities);
}
#endif

}  // namespace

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
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!is_https(url)) return Error{"the address is not an https address"};

    std::optional<std::string> failure;  // why the request did not bring an answer
    std::string body;
    int status_code = 0;
    {
        QNetworkAccessManager manager;
        manager.setAutoDeleteReplies(false);

        QNetworkRequest get(url);
        // Every redirect comes to the check below before it is followed.
        get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        get.setMaximumRedirectsAllowed(kMaxRedirects);
        get.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        get.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        get.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(updater_user_agent()));
        if (!request.accept.empty()) get.setRawHeader("Accept", QByteArray::fromStdString(request.accept));

        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setProtocol(QSsl::SecureProtocols);
#ifdef QUENBY_UPDATE_TESTING
        apply_test_authorities(ssl);
#endif
        get.setSslConfiguration(ssl);

        QEventLoop loop;
        QTimer total;
        total.setSingleShot(true);
        QTimer idle;
        idle.setSingleShot(true);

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
            const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
            bool ok = false;
            const qulonglong declared = length.toULongLong(&ok);
            if (ok && declared > request.max_bytes) {
                stop("the answer is larger than " + std::to_string(request.max_bytes) + " bytes");
            }
        });
        int redirects = 0;
        QObject::connect(r, &QNetworkReply::redirected, r, [&](const QUrl& target) {
            if (++redirects > kMaxRedirects) {
                stop("the server redirected more than " + std::to_string(kMaxRedirects) + " times");
                return;
            }
            if (!is_https(target)) {
                stop("the server redirected to an address that is not an https address");
                return;
            }
            body.clear();
            idle.start();
            Q_EMIT r->redirectAllowed();
        });
        QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&total, &QTimer::timeout, r,
                         [&] { stop("no complete answer within " + seconds_text(request.total_timeout)); });
        QObject::connect(&idle, &QTimer::timeout, r,
                         [&] { stop("the server sent nothing for " + seconds_text(request.idle_timeout)); });

        total.start(timer_interval(request.total_timeout));
        idle.start(timer_interval(request.idle_timeout));
        if (!r->isFinished()) loop.exec();
        total.stop();
        idle.stop();
        take();

        if (!failure) {
            const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const QNetworkReply::NetworkError error = r->error();
            if (error != QNetworkReply::NoError && !(status.isValid() && is_status_error(error))) {
                failure = r->errorString().toStdString();
            } else if (!status.isValid() || status.toInt() < 200 || status.toInt() > 599) {
                // Qt has been seen to end a chain of redirects with an interim status and no
                // error: that is no answer.
                failure = "the server gave no final answer";
            } else {
                status_code = status.toInt();
            }
        }
        QObject::disconnect(r, nullptr, nullptr, nullptr);
    }
    // The manager leaves deferred deletions behind on this thread; a pool thread runs no event
    // loop of its own to carry them out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (failure) return Error{*failure};
    return HttpsResponse{status_code, std::move(body)};
}

}  // namespace quenby::update
