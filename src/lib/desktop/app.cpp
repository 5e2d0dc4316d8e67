#include "lib/desktop/app.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWebEngineView>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "common/io.h"
#include "common/output.h"
#include "app_state.h"
#include "commands/command_bodies.h"
#include "lib/app_context.h"
#include "lib/desktop/qt_shell.h"
#include "lib/desktop/quit_signals.h"
#include "lib/desktop/single_instance.h"
#include "lib/dial_link.h"
#include "lib/event_sink.h"
#include "lib/phone_flags.h"
#include "lib/setup.h"
#include "shim.h"
#include "sip/pjsip/sip_engine.h"
#include "store/data_files.h"
#include "store/json_text.h"
#include "update/updater.h"

namespace quenby::desktop {

// A start that finds the lock held waits for the old instance's exit: that exit must always end
// (its teardown included) before the start gives up on it.
static_assert(ExitBounds{}.whole() + kTeardownBound < std::chrono::milliseconds(kSettleWaitMs));

void show_main_window(Shell& shell) {
    if (MainWindow* window = shell.main_window()) {
        window->show();
        window->unminimize();
        window->set_focus();
    }
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
    if (id == "open") {
        show_main_window(shell);
    } else if (id == "exit") {
        shell.exit(0);
    }
}

void on_second_instance(Shell& shell, const QStringList& arguments) {
    show_main_window(shell);
    for (const QString& argument : arguments) {
        if (auto target = parse_dial_link(argument.toStdString())) {
            // The newer link wins over a first start's link the page has not taken yet: the page
            // gets this one alone.
            if (AppState* state = shell.state()) {
                auto pending = state->pending_dial.lock();
                if (!pending.poisoned()) pending->reset();
            }
            shell.emit("dial-request", store::write_json(store::Json(*target), store::JsonStyle::Compact));
            return;
        }
    }
}

Tray::Tray(Shell& shell, QObject* parent) : QObject(parent) {
    menu_ = new QMenu();
    QAction* open = menu_->addAction(QStringLiteral("Open Quenby"));
    open->setObjectName(QStringLiteral("open"));
    QAction* quit = menu_->addAction(QStringLiteral("Exit"));
    quit->setObjectName(QStringLiteral("exit"));
    connect(menu_, &QMenu::triggered, this, [&shell](QAction* action) {
        on_tray_menu_event(shell, action->objectName().toStdString());
    });

    icon_ = new QSystemTrayIcon(this);
    if (!QApplication::windowIcon().isNull()) icon_->setIcon(QApplication::windowIcon());
    icon_->setToolTip(QStringLiteral("Quenby"));
    icon_->setContextMenu(menu_);
    // A left click (reported once the button is released) brings the window; the right
    // click opens the menu.
    connect(icon_, &QSystemTrayIcon::activated, this, [&shell](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) show_main_window(shell);
    });
    icon_->show();
}

Tray::~Tray() { delete menu_; }

bool Tray::visible() const { return icon_->isVisible(); }

namespace {

// Chromium settings, read when the web engine starts: before the application object exists.
void prepare_web_engine() {
    // Chromium cannot start its sandbox as root; everyone else keeps it.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The debugging port opens only on request, and only on loopback.
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    const QByteArray port = qgetenv("QUENBY_REMOTE_DEBUGGING_PORT");
    if (!port.isEmpty()) {
        bool ok = false;
        const int number = port.toInt(&ok);
        if (ok && number > 0 && number < 65536) {
            qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + QByteArray::number(number));
        } else {
            std::fprintf(stderr, "ignoring QUENBY_REMOTE_DEBUGGING_PORT: not a port number\n");
        }
    }
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// A line on standard error; a start that ends says why, even when nobody reads its standard error
// (a full pipe takes nothing and the start ends all the same).
void report_line(const std::string& text) {
    (void)write_without_waiting(STDERR_FILENO, text + "\n");
}

// Whether the application draws on a display a person sees (not offscreen, as tests and servers
// run it).
bool on_a_display() {
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && !platform.startsWith(QLatin1String("minimal"));
}

// A start that ends says why: on standard error, and, for whoever started it from a menu, a tray
// or a link, in a message window with the same words, which the start waits on.
void refuse(const std::string& text) {
    report_line(text);
    if (!on_a_display()) return;
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(config::kProductName), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
}

int run_application(int argc, char** argv) {
    trace_startup("main");
    std::vector<std::string> arguments(argv, argv + argc);
    write_qt_messages_through_output();
    prepare_web_engine();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(config::kPackageName));
    QApplication::setApplicationDisplayName(QString::fromLatin1(config::kProductName));
    QApplication::setApplicationVersion(QString::fromLatin1(config::kVersion));
    QApplication::setOrganizationName(QString::fromLatin1(config::kPackageAuthor));
    QApplication::setQuitOnLastWindowClosed(false);
    trace_startup("app-object");

    // Single instance first: a second start hands its arguments over and ends. There is one
    // instance per data folder, whatever else the start's environment says. A start never becomes
    // a second phone: one that finds an instance which does not answer ends too, and so does one
    // that cannot use a lock file of the user's own.
    const store::Result<std::filesystem::path> data_folder = store::data_folder();
    SingleInstance instance(data_folder ? QFile::decodeName(data_folder->c_str()) : QString());
    QStringList raw_arguments;
    for (const auto& argument : arguments) raw_arguments << QString::fromLocal8Bit(argument.c_str());
    if (!data_folder) {
        refuse("Quenby cannot make sure it runs only once, so this start ends: the data folder: " +
                    data_folder.error());
        return 1;
    }
    const auto ended = [&](SingleInstance::Start start) -> std::optional<int> {
        const std::string problem = instance.problem().toStdString();
        switch (start) {
            case SingleInstance::Start::handed:
                return 0;
            case SingleInstance::Start::unreachable:
                if (!problem.empty()) {
                    refuse("Quenby is already running and this start cannot hand its arguments over, "
                           "so it ends: " + problem);
                } else {
                    refuse("Quenby is already running but did not answer; this start ends");
                }
                return 1;
            case SingleInstance::Start::no_lock:
                refuse("Quenby cannot make sure it runs only once, so this start ends: " + problem);
                return 1;
            case SingleInstance::Start::unguarded:
                report_line("Quenby cannot keep a second start from being a second phone: " + problem);
                break;
            case SingleInstance::Start::no_listen:
                report_line("later starts of Quenby cannot hand their arguments to this one: " + problem);
                break;
            case SingleInstance::Start::instance:
                break;
        }
        return std::nullopt;
    };
    // An instance on its way out is waited for; this start then becomes the instance.
    if (const auto ended_now = ended(instance.claim(raw_arguments, QDir::currentPath()))) return *ended_now;

    const AppContext context = build_app_context();
    int code = 0;
    {
        QtShell shell(context);
        // Once the exit begins, hand-overs are refused: a start waits for this process to end.
        QObject::connect(&shell, &ShellCore::exitBegun, &instance, &SingleInstance::stop);
        // The exit's bound holds from the moment the exit is asked for, whatever a thread is
        // doing then; and a quit signal asks for the exit as Ctrl+Q does.
        QObject::connect(&shell, &ShellCore::exitRequested, &shell,
                         [asked = std::make_shared<std::atomic<bool>>(false)](int exit_code) {
                             if (asked->exchange(true)) return;
                             end_process_within(exit_code, ExitBounds{}.whole(), kExitDidNotFinish);
                         }, Qt::DirectConnection);
        on_quit_signal(&shell, [&shell] { shell.exit(0); });
        // A link handed over before the page listens waits for it.
        shell.bridge()->keep_until_listened(QStringLiteral("dial-request"));
        const auto second_start = [&shell](const QStringList& args, const QString&) { on_second_instance(shell, args); };
        if (const auto ended_here = ended(instance.serve(second_start))) return *ended_here;

        // The sink outlives the shim: the shim's callback holds a boxed reference to it until
        // the process ends.
        auto sink_body = std::make_shared<EngineEventSink>(shell);
        const sip::EventSink sink = EngineEventSink::make(sink_body);
        // A document that begins to listen (the first, or one loaded again after its renderer
        // ended) first hears the registrations and the calls in progress the back end holds,
        // each call with the time it connected.
        shell.bridge()->set_starting_state(QStringLiteral("sip-event"), [sink_body] {
            QStringList payloads;
            for (const StartingEvent& starting : sink_body->current_state()) {
                payloads << QString::fromStdString(starting_event_payload(starting));
            }
            return payloads;
        });
        // It also hears mute, do-not-disturb and auto-answer as the back end holds them.
        shell.bridge()->set_starting_state(QStringLiteral("phone-flags"), [&shell] {
            const AppState* state = shell.state();
            if (!state) return QStringList{};
            return QStringList{QString::fromStdString(phone_flags_payload(*state))};
        });

        std::unique_ptr<Tray> tray;
        SetupSteps steps;
        steps.start_engine = [](bool verify_tls, sip::EventSink engine_sink) -> Status {
            auto* boxed = new sip::EventSink(std::move(engine_sink));
            const int status = shim_init(0, verify_tls ? 1 : 0, &sip::on_shim_event, boxed);
            if (status != 0) {
                delete boxed;
                return sip::check_status(status);
            }
            trace_startup("engine-started");
            return ok();
        };
        steps.make_engine = [](sip::EventSink engine_sink) -> std::unique_ptr<sip::SipEngine> {
            return std::make_unique<sip::PjsipEngine>(std::move(engine_sink));
        };
        steps.manage = [&shell](std::unique_ptr<AppState> state) { shell.manage(std::move(state)); };
        steps.build_tray = [&shell, &tray]() -> Status {
            tray = std::make_unique<Tray>(shell, nullptr);
            return ok();
        };

        // The web engine starts its processes and the page while the SIP engine starts; the
        // page's requests wait for the event loop, which runs only after a successful setup.
        shell.load_page();
        trace_startup("setup");
        if (auto done = setup(shell, arguments, sink, steps); !done) {
            report_line(done.error());
            shell.close_down();
            return 1;
        }

        trace_startup("setup-done");
        QMetaObject::invokeMethod(&application, [] { trace_startup("event-loop"); }, Qt::QueuedConnection);
        code = QApplication::exec();

        // The exit hook: the engine goes down with its lock held; the tasks of the blocking pool
        // end (their network work is cut short, dialogs are refused, answers go nowhere); then
        // the page and the web engine, before the application object. An engine that does not
        // stop in time is left behind: the rest is done and the process ends without it. Whatever
        // else hangs, from here to the process's end, the exit's own bound ends the process.
        shell.finish_exit(code, [&shell] { shell.shut_engine_down(); }, [&shell, &tray] {
            // A download still under way is cut short with its task: its file goes now, also when
            // the task has not ended.
            update::remove_partial_downloads();
            tray.reset();
            shell.close_down();
        });
    }
    // What is left is the toolkit's own teardown, which waits among other things for Qt
    // Network's host lookups, stuck in getaddrinfo for as long as the name servers are silent:
    // it gets a bound, and the process ends with the exit's code when it passes.
    end_process_within(code, kTeardownBound);
    return code;
}

}  // namespace

void run(int argc, char** argv) {
    const int code = run_application(argc, argv);
    // The last lines reach the streams that take them; a stream that does not costs little time.
    std::fflush(stdout);
    std::fflush(stderr);
    (void)output::drain(std::chrono::milliseconds(500));
    std::exit(code);
}

}  // namespace quenby::desktop
