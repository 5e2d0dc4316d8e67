// The floor for the application benchmark: a bare Qt WebEngine window of the same size from
// the same Qt build, showing a trivial page that marks when its script ran and, as the
// application's page does for its keypad, its first frame.
#include <QApplication>
#include <QWebEngineView>

#include <unistd.h>

int main(int argc, char** argv) {
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.setFixedSize(320, 568);
    view.setHtml(QStringLiteral("<!doctype html><html><body><p>Bare</p>"
                                "<script>performance.mark('quenby:first-answer');"
                                "requestAnimationFrame(() => performance.mark('keypad-first-frame'))</script>"
                                "</body></html>"));
    view.show();
    return QApplication::exec();
}
