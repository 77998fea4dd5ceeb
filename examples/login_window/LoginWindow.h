// A login window for the account component, written to be copied: user name, password,
// "remember me", the verification picture when the service asks for a code, the profile after
// login, and a message when the session ends elsewhere.
//
// Everything runs on the GUI thread: the window owns the account object, and a kyaccount::QtPump
// (one per thread, made by the application) delivers its events from Qt's event loop.
#ifndef KYACCOUNT_EXAMPLES_LOGIN_WINDOW_H
#define KYACCOUNT_EXAMPLES_LOGIN_WINDOW_H

#include <QWidget>
#include <kyaccount/kyaccount.hpp>

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class LoginWindow : public QWidget {
public:
    struct Options {
        QString configFolder;  // login keys and the remembered user name are kept here
        std::string signKey;
        std::string packageName = "com.example.login-window";
        uint32_t vasId = 2;
    };
    explicit LoginWindow(const Options& options, QWidget* parent = nullptr);
    ~LoginWindow() override;  // ends a live session, as closing does

    // The account object, for what the window does not do itself.
    kyaccount::Account& account() { return m_account; }

protected:
    // Ends a live session before the window goes: a logout dropped with the object would leave
    // the session open at the service.
    void closeEvent(QCloseEvent* event) override;

private:
    kyaccount::Events Callbacks();
    void EndSession();  // logs out and waits for the answer, for a few seconds at most
    void LogIn();
    void LogOut();
    void ShowLoginPage(const QString& message);
    void ShowProfile();
    void ShowPicture(const QString& path);
    void SetBusy(bool busy);
    QString RememberedFile() const;

    Options m_options;
    bool m_loggedIn = false;
    bool m_keyLogin = false;  // the running login uses the saved key, not the password

    QStackedWidget* m_pages = nullptr;
    QLineEdit* m_userName = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_remember = nullptr;
    QWidget* m_verification = nullptr;
    QLabel* m_picture = nullptr;
    QLineEdit* m_code = nullptr;
    QPushButton* m_logIn = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_welcome = nullptr;
    QLabel* m_details = nullptr;
    QPushButton* m_logOut = nullptr;

    kyaccount::Account m_account;  // last: its events reach the widgets above
};

#endif  // KYACCOUNT_EXAMPLES_LOGIN_WINDOW_H
