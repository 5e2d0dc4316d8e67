// The Qt form of the desktop shell: the window "main" with its web view, the page served from
// the built-in assets, the bridge, the managed state and the asynchronous runtime.
#pragma once

#include <QObject>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <atomic>
#include <memory>

#include "lib/app_context.h"
#include "lib/desktop/bridge.h"
#include "lib/desktop/page_reloads.h"
#include "lib/desktop/shell_core.h"
#include "lib/shell.h"

class QLabel;
class QWebChannel;
class QWebEngineProfile;

namespace quenby::desktop {

// From now on Qt's messages, in Qt's own form, go through the process's writer.
void write_qt_messages_through_output();

// Registers the page's scheme; must run before the application object exists.
void register_app_scheme();

// With QUENBY_TRACE_STARTUP set, writes "quenby-startup <phase> <ms since 1970>" to the
// standard error stream, for the benchmark's start-up phases; otherwise does nothing.
void trace_startup(const char* phase);

// The exit hook's engine step: the engine shuts down with its lock held, unless the lock is
// poisoned or there is no state or engine yet. May never return when the engine hangs.
void shut_down_engine(AppState* state);

// Answers the page's requests from the built-in assets; nothing from disk or the network.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Refuses every request that is not for the built-in assets (or data the page made itself).
class AppRequestFilter final : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// The page: stays on the application's own origin, opens no windows, picks no files.
class AppPage final : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(QWebEngineProfile* profile, QObject* parent);

    // The document's renderer has ended: the next document of the application may take its place.
    void document_lost();

Q_SIGNALS:
    // A navigation to a new document of the application was accepted: it replaces the old one.
    void documentAccepted();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files, const QStringList& accepted) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    // The page's one document has been accepted: no later document replaces it while it lives.
    bool document_accepted_ = false;
};

// The window labelled "main": a fixed-size frame around the web view that hides instead of
// closing.
class MainView final : public QWidget {
    Q_OBJECT
public:
    explicit MainView(const WindowConfig& config);
    // Puts the web view in the window, filling it.
    void set_view(QWebEngineView* view);
    // A plain message in the web view's place, for while there is no page to show.
    void show_notice(const QString& text);
    // The web view again.
    void hide_notice();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* view_ = nullptr;
    QLabel* notice_ = nullptr;
};

class QtShell final : public ShellCore {
    Q_OBJECT
public:
    explicit QtShell(const AppContext& context);
    ~QtShell() override;

    MainWindow* main_window() override;
    AppState* state() override;

    // Keeps the state until the process ends; the first one stored is kept.
    void manage(std::unique_ptr<AppState> state);
    // Starts the web engine and loads the page into the window.
    void load_page();
    MainView* view() const { return view_; }
    // The exit hook: shuts the engine down unless its lock is poisoned.
    void shut_engine_down();
    // Ends the page and the web engine before the application object goes.
    void close_down();

protected:
    void dispatch(std::string_view command, std::string_view args_json,
                  std::function<void(bool ok, std::string text)> answer) override;
    std::optional<std::string> show_file_dialog(const FileDialog& dialog) override;
    void end_network_work() override;

private:
    class WindowHandle;

    // The page's renderer ended (killed, out of memory, crashed): the page is loaded again, as
    // often as `page_reloads_` allows; past that the window says why it is empty.
    void on_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
    // The window was asked to show (the tray, a second start, a call that rings): a page that
    // waited past the reload limit is loaded now if the limit lets it, else the window says
    // when it will be.
    void on_window_wanted();
    void load_page_again();
    void show_reload_notice();
    // A document of the application has loaded: one that started without its bridge is loaded
    // again, with the bridge's script given to the page once more.
    void check_bridge();

    AppContext context_;
    PageReloads page_reloads_;
    // The documents in a row that started without their bridge.
    int bridgeless_loads_ = 0;
    QWebEngineProfile* profile_ = nullptr;
    AssetSchemeHandler* assets_ = nullptr;
    AppPage* page_ = nullptr;
    MainView* view_ = nullptr;
    QWebEngineView* web_view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    std::unique_ptr<WindowHandle> window_;
    std::unique_ptr<AppState> owned_state_;
    std::atomic<AppState*> state_{nullptr};
};

}  // namespace quenby::desktop
