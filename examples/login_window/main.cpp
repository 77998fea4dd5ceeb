// The reference login window: kyaccount-login-window [CONFIG_FOLDER]
// (sign key: $KYACCOUNT_SIGN_KEY; the folder defaults to the application's data location).
#include <QApplication>
#include <QStandardPaths>
#include <kyaccount/kyaccount_qt.hpp>

#include <cstdlib>

#include "LoginWindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("kyaccount-login-window");
    kyaccount::QtPump pump;  // the account's events, delivered by app.exec() on this thread

    LoginWindow::Options options;
    options.configFolder = argc > 1
                               ? QString::fromLocal8Bit(argv[1])
                               : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const char* key = std::getenv("KYACCOUNT_SIGN_KEY");  // an application has its own built in
    options.signKey = key ? key : "";
    LoginWindow window(options);
    window.show();
    return app.exec();
}
