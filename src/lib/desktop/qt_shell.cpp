#include "lib/desktop/qt_shell.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTime>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app_state.h"
#include "common/output.h"
#include "commands/dispatcher.h"
#include "lib/assets.h"
#include "lib/file_dialog_start.h"
#include "update/https_fetch.h"

namespace quenby::desktop {

namespace {

bool is_app_url(const QUrl& url) {
    return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

// Runs `work` on the main thread after everything queued before it.
template <class F>
void on_main_thread(F&& work) {
    QMetaObject::invokeMethod(qApp, std::forward<F>(work), Qt::QueuedConnection);
}

const QString kBridgeScriptName = QStringLiteral("quenby-bridge");

// The script that gives each document of the page its bridge before the page's own scripts run.
QWebEngineScript bridge_script() {
    QWebEngineScript script;
    script.setName(kBridgeScriptName);
    script.setSourceCode(bridge_bootstrap_script());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// How many documents in a row may start without their bridge before the page is left as it is.
constexpr int kBridgelessLoads = 3;

// One line of the shell's own on the standard error stream, formatted as printf does, through the
// process's writer; each one is news, so each is written however often it comes.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    output::line(output::Stream::err, text, true);
}

// Qt's messages (the web engine's among them) in Qt's own form, through the process's writer.
void write_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString text = qFormatLogMessage(type, context, message);
    output::line(output::Stream::err, text.toLocal8Bit().toStdString());
    // Qt ends the process after a fatal message: it gets a moment to be written first.
    if (type == QtFatalMsg) (void)output::drain(std::chrono::milliseconds(500));
}

}  // namespace

void trace_startup(const char* phase) {
    static const bool enabled = std::getenv("QUENBY_TRACE_STARTUP") != nullptr;
    if (!enabled) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    report("quenby-startup %s %.3f", phase, std::chrono::duration<double, std::milli>(now).count());
}

void write_qt_messages_through_output() { qInstallMessageHandler(&write_qt_message); }

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !is_app_url(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const assets::Asset* asset = assets::find(std::string_view(path.constData(), static_cast<std::size_t>(path.size())));
    if (!asset) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(asset->data), static_cast<qsizetype>(asset->size)));
    buffer->open(QIODevice::ReadOnly);
    const std::string_view type = assets::content_type(asset->path);
    job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

void AppRequestFilter::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme();
    if (is_app_url(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob")) return;
    info.block(true);
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
}

// The page holds the state of calls and registrations only in memory, so a second document (a
// reload, whatever starts it) would start from nothing while the back end lives on, and the
// page's state would silently part from the back end's. The main frame keeps its document for
// as long as the document lives; only when its renderer has ended does the application's page
// load again, and that new document learns the back end's state when it begins to listen.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    if (!is_app_url(url)) return false;
    if (!is_main_frame) return true;
    if (document_accepted_) return false;
    document_accepted_ = true;
    Q_EMIT documentAccepted();
    return true;
}

void AppPage::document_lost() { document_accepted_ = false; }

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

QStringList AppPage::chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) { return {}; }

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
    if (level != ErrorMessageLevel) return;
    output::line(output::Stream::err, "page error: " + message.toStdString() + " (" + source.toStdString() + ":" +
                                          std::to_string(line) + ")");
}

MainView::MainView(const WindowConfig& config) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setObjectName(QString::fromStdString(config.label));
    setWindowTitle(QString::fromStdString(config.title));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(config.width, config.height);
}

void MainView::set_view(QWebEngineView* view) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view);
    view_ = view;
    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setMargin(28);
    notice_->hide();
    layout->addWidget(notice_);
}

void MainView::show_notice(const QString& text) {
    if (!notice_) return;
    notice_->setText(text);
    view_->hide();
    notice_->show();
}

void MainView::hide_notice() {
    if (!notice_) return;
    notice_->hide();
    view_->show();
}

// hide_on_close: a close request is refused and the window hidden; the application stays in
// the tray.
void MainView::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

// The window operations of the back end, queued to the main thread in the order asked.
class QtShell::WindowHandle final : public MainWindow {
public:
    WindowHandle(MainView* view, QtShell* shell) : view_(view), shell_(shell) {}

    void show() override {
        later([shell = shell_](MainView* v) {
            v->show();
            if (shell) shell->on_window_wanted();
        });
    }
    void hide() override {
        later([](MainView* v) { v->hide(); });
    }
    void unminimize() override {
        later([](MainView* v) { v->setWindowState(v->windowState() & ~Qt::WindowMinimized); });
    }
    void set_focus() override {
        later([](MainView* v) {
            v->raise();
            v->activateWindow();
        });
    }
    void set_always_on_top(bool on_top) override {
        later([on_top](MainView* v) {
            Qt::WindowFlags flags = v->windowFlags();
            if (flags.testFlag(Qt::WindowStaysOnTopHint) == on_top) return;
            flags.setFlag(Qt::WindowStaysOnTopHint, on_top);
            QWindow* native = v->windowHandle();
            if (!native) {
                // No native window yet: the first show makes it with these flags.
                v->setWindowFlags(flags);
                return;
            }
            // Changed on the native window in place: QWidget::setWindowFlags would re-create it,
            // which hides it and then waits for the new window's first frame of the page.
            v->overrideWindowFlags(flags);
            native->setFlags(flags);
        });
    }
    void request_attention(bool critical) override {
        later([critical](MainView* v) { QApplication::alert(v, critical ? 0 : 3000); });
    }
    void cancel_attention() override {
        // Qt offers no withdrawal: the desktop drops the request when the window is activated.
    }

private:
    // Queued to the main thread; dropped when the window is gone by then.
    template <class F>
    void later(F work) {
        on_main_thread([v = view_, work = std::move(work)] {
            if (v) work(v.data());
        });
    }

    QPointer<MainView> view_;
    QPointer<QtShell> shell_;
};

QtShell::QtShell(const AppContext& context) : context_(context) {
    view_ = new MainView(context_.window);
    QIcon icon;
    for (const auto& file : context_.icon_resources) icon.addFile(QString::fromStdString(file));
    if (!icon.isNull()) {
        view_->setWindowIcon(icon);
        QApplication::setWindowIcon(icon);
    }
    window_ = std::make_unique<WindowHandle>(view_, this);
}

void QtShell::load_page() {
    if (profile_) return;
    // Off the record: the page keeps nothing on disk between runs.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    assets_ = new AssetSchemeHandler(profile_);
    profile_->setUrlRequestInterceptor(new AppRequestFilter(profile_));
    profile_->installUrlSchemeHandler(kAppScheme, assets_);
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest* download) {
        download->cancel();
    });

    web_view_ = new QWebEngineView(view_);
    // No default context menu: it offers Reload, Back and the page source.
    web_view_->setContextMenuPolicy(Qt::NoContextMenu);
    page_ = new AppPage(profile_, web_view_);
    QWebEngineSettings* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    web_view_->setPage(page_);

    channel_ = new QWebChannel(page_);
    channel_->registerObject(QStringLiteral("quenby"), bridge());
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

    page_->scripts().insert(bridge_script());

    // Only a new document of the application replaces the old one's subscriptions and answers: a
    // refused navigation (a reload asked over the debugging port, say) leaves the document and
    // its bridge as they were.
    connect(page_, &AppPage::documentAccepted, bridge(), &Bridge::reset);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                on_renderer_ended(status, exit_code);
            });

    view_->set_view(web_view_);
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        trace_startup("page-loaded");
        if (ok) check_bridge();
    });
    page_->setUrl(QUrl(QString::fromStdString(context_.window.url)));
}

void QtShell::on_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
    if (!page_) return;
    // The document is gone with its subscriptions; events wait for the next one's.
    bridge()->reset();
    page_->document_lost();
    const char* how = status == QWebEnginePage::CrashedTerminationStatus    ? "crashed"
                      : status == QWebEnginePage::KilledTerminationStatus   ? "was killed"
                      : status == QWebEnginePage::AbnormalTerminationStatus ? "ended abnormally"
                                                                            : "ended";
    if (!page_reloads_.renderer_ended()) {
        report("the page's renderer %s (exit code %d); it ended %zu times within %lld s, so the page is not "
                     "loaded again until the window is next shown, %lld s from now or later",
               how, exit_code, page_reloads_.recent() + 1, static_cast<long long>(PageReloads::kWindow.count()),
               static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(page_reloads_.wait_left()).count()));
        show_reload_notice();
        return;
    }
    report("the page's renderer %s (exit code %d): loading the page again", how, exit_code);
    load_page_again();
}

void QtShell::on_window_wanted() {
    if (!page_ || !page_reloads_.waiting()) return;
    if (!page_reloads_.window_wanted()) {
        show_reload_notice();  // the time it gives stays right
        return;
    }
    report("the window is shown: loading the page again");
    load_page_again();
}

void QtShell::load_page_again() {
    view_->hide_notice();
    // Loaded from the event loop, not from inside the web engine's report; dropped when the page
    // is gone by then.
    const QUrl url(QString::fromStdString(context_.window.url));
    QMetaObject::invokeMethod(page_, [page = page_, url] { page->load(url); }, Qt::QueuedConnection);
}

// The web engine gives the bridge's script to each new frame of the page, but a frame made in a
// renderer it started again after the last one ended sometimes never holds it: that document
// runs without the bridge, shows itself as outside the application and hears nothing, and
// loading it again in the same frame does not help. Given to the page once more, the script
// reaches the frame as it is now, and the next document has it.
void QtShell::check_bridge() {
    page_->runJavaScript(
        QStringLiteral("typeof window.__QUENBY__"), QWebEngineScript::MainWorld,
        [this, page = QPointer<AppPage>(page_)](const QVariant& type) {
            if (!page) return;
            const QString found = type.toString();
            if (found == QLatin1String("object")) {
                bridgeless_loads_ = 0;
                return;
            }
            // No answer: the renderer ended meanwhile, and its end decides what is loaded.
            if (found != QLatin1String("undefined") || page_reloads_.waiting()) return;
            if (bridgeless_loads_ >= kBridgelessLoads) {
                report("the page's document started without its bridge %d times in a row: left as it is",
                       bridgeless_loads_ + 1);
                return;
            }
            bridgeless_loads_ += 1;
            report("the page's document started without its bridge: it is loaded again");
            QWebEngineScriptCollection& scripts = page->scripts();
            for (const QWebEngineScript& old : scripts.find(kBridgeScriptName)) scripts.remove(old);
            scripts.insert(bridge_script());
            page->document_lost();
            load_page_again();
        });
}

// Said in the window itself: the person who opens it finds out why it is empty and what to do,
// without looking at the standard error stream.
void QtShell::show_reload_notice() {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(page_reloads_.wait_left());
    const QString at = QTime::currentTime().addSecs(static_cast<int>(wait.count())).toString(QStringLiteral("HH:mm:ss"));
    view_->show_notice(
        QStringLiteral("Quenby's window stopped working %1 times within a minute, so it is not loaded again for now.\n\n"
                       "It loads again when you open Quenby from the tray or a link, or when a call comes in, from %2 "
                       "on. Until then calls ring but cannot be answered here.")
            .arg(page_reloads_.recent() + 1)
            .arg(at));
}

QtShell::~QtShell() {
    end_tasks();
    close_down();
}

void QtShell::close_down() {
    if (!view_) return;
    // The page before its profile, the web engine before the application object.
    delete view_;
    view_ = nullptr;
    web_view_ = nullptr;
    page_ = nullptr;
    channel_ = nullptr;
    delete profile_;
    profile_ = nullptr;
    assets_ = nullptr;
}

MainWindow* QtShell::main_window() { return window_.get(); }

void QtShell::dispatch(std::string_view command, std::string_view args_json,
                       std::function<void(bool, std::string)> answer) {
    if (!state()) {
        answer(false, "state not managed: " + std::string(command) + " cannot run before Quenby has started");
        return;
    }
    commands::invoke_handler(*this, command, args_json, std::move(answer));
}

AppState* QtShell::state() { return state_.load(std::memory_order_acquire); }

void QtShell::manage(std::unique_ptr<AppState> state) {
    if (owned_state_) return;
    owned_state_ = std::move(state);
    state_.store(owned_state_.get(), std::memory_order_release);
}

void shut_down_engine(AppState* state) {
    if (!state) return;
    auto engine = state->engine.lock();
    if (engine.poisoned() || !*engine) return;
    (*engine)->shutdown();
}

void QtShell::shut_engine_down() { shut_down_engine(state()); }

void QtShell::end_network_work() { update::end_all_requests(); }

std::optional<std::string> QtShell::show_file_dialog(const FileDialog& dialog) {
    QStringList patterns;
    for (const auto& extension : dialog.filter_extensions) {
        patterns << QStringLiteral("*.") + QString::fromStdString(extension);
    }
    const QString filter = QString::fromStdString(dialog.filter_name) + QStringLiteral(" (") +
                           patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
    const QString title = QString::fromStdString(dialog.title);
    const QString start = QString::fromStdString(file_dialog_start(dialog));
    const QString path = dialog.kind == FileDialog::Kind::save
                             ? QFileDialog::getSaveFileName(view_, title, start, filter)
                             : QFileDialog::getOpenFileName(view_, title, start, filter);
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace quenby::desktop
