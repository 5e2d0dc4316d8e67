// The application on Qt: the tray, the second start, and the entry `run`.
#pragma once

#include <QObject>
#include <QStringList>

#include <string_view>

#include "lib/shell.h"

class QSystemTrayIcon;
class QMenu;

namespace quenby::desktop {

class QtShell;

// Shows, un-minimises and focuses the main window, when there is one.
void show_main_window(Shell& shell);

// The tray's menu items: "open" shows the window, "exit" ends the application with code 0.
void on_tray_menu_event(Shell& shell, std::string_view id);

// A second start: the window comes forward and the first argument that is a dial link goes
// to the page as "dial-request".
void on_second_instance(Shell& shell, const QStringList& arguments);

// The tray icon with its menu; kept until the process ends. A desktop without a tray host is
// no failure: the icon simply is not shown.
class Tray final : public QObject {
    Q_OBJECT
public:
    Tray(Shell& shell, QObject* parent);
    ~Tray() override;
    bool visible() const;

private:
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
};

// Builds the application and runs it; ends the process with the loop's exit code.
[[noreturn]] void run(int argc, char** argv);

}  // namespace quenby::desktop
