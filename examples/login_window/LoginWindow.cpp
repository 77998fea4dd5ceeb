#include "LoginWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

QString Text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

}  // namespace

LoginWindow::LoginWindow(const Options& options, QWidget* parent)
    : QWidget(parent), m_options(options), m_account(Callbacks()) {
    setWindowTitle(tr("Log in"));

    // The login page: name, password, remember me, and the code when the service asks for one.
    auto* loginPage = new QWidget;
    auto* form = new QFormLayout;
    m_userName = new QLineEdit;
    m_userName->setObjectName("userName");
    m_password = new QLineEdit;
    m_password->setObjectName("password");
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(tr("User name"), m_userName);
    form->addRow(tr("Password"), m_password);
    m_remember = new QCheckBox(tr("Remember me"));
    m_remember->setObjectName("rememberMe");
    form->addRow(QString(), m_remember);

    m_verification = new QWidget;
    m_verification->setObjectName("verification");
    auto* verification = new QFormLayout(m_verification);
    verification->setContentsMargins(0, 0, 0, 0);
    m_picture = new QLabel;
    m_picture->setObjectName("picture");
    m_picture->setMinimumSize(120, 40);
    m_code = new QLineEdit;
    m_code->setObjectName("code");
    m_code->setPlaceholderText(tr("the code the picture shows"));
    verification->addRow(tr("Verification"), m_picture);
    verification->addRow(tr("Code"), m_code);
    m_verification->hide();

    m_logIn = new QPushButton(tr("Log in"));
    m_logIn->setObjectName("logIn");
    m_logIn->setDefault(true);
    auto* loginLayout = new QVBoxLayout(loginPage);
    loginLayout->addLayout(form);
    loginLayout->addWidget(m_verification);
    loginLayout->addWidget(m_logIn);
    loginLayout->addStretch();

    // The profile page.
    auto* profilePage = new QWidget;
    m_welcome = new QLabel;
    m_welcome->setObjectName("welcome");
    QFont big = m_welcome->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_welcome->setFont(big);
    m_details = new QLabel;
    m_details->setObjectName("details");
    m_details->setTextFormat(Qt::PlainText);
    m_logOut = new QPushButton(tr("Log out"));
    m_logOut->setObjectName("logOut");
    auto* profileLayout = new QVBoxLayout(profilePage);
    profileLayout->addWidget(m_welcome);
    profileLayout->addWidget(m_details);
    profileLayout->addStretch();
    profileLayout->addWidget(m_logOut);

    m_pages = new QStackedWidget;
    m_pages->setObjectName("pages");
    m_pages->addWidget(loginPage);
    m_pages->addWidget(profilePage);
    m_status = new QLabel;
    m_status->setObjectName("status");
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText);  // texts of the service stay text
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pages);
    layout->addWidget(m_status);
    setMinimumWidth(340);

    connect(m_logIn, &QPushButton::clicked, this, [this] { LogIn(); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { LogIn(); });
    connect(m_code, &QLineEdit::returnPressed, this, [this] { LogIn(); });
    connect(m_logOut, &QPushButton::clicked, this, [this] { LogOut(); });

    kyaccount::InitOptions init;
    init.packageName = m_options.packageName;
    init.signKey = m_options.signKey;
    init.vasId = m_options.vasId;
    init.configFolder = QDir(m_options.configFolder).absolutePath().toStdString();
    if (m_account.Init(init) != S_OK) {
        m_logIn->setEnabled(false);
        m_status->setText(tr("The account component is not available."));
        return;
    }
    // A remembered user logs in with the key the last login saved, without the password.
    QFile remembered(RememberedFile());
    if (remembered.open(QIODevice::ReadOnly)) {
        m_userName->setText(QString::fromUtf8(remembered.readAll()).trimmed());
        m_remember->setChecked(true);
        m_password->setPlaceholderText(tr("saved; type one to change"));
    }
}

LoginWindow::~LoginWindow() { EndSession(); }

kyaccount::Events LoginWindow::Callbacks() {
    kyaccount::Events e;
    e.onLoginResult = [this](const kyaccount::Result& r) {
        if (r.code == 0) {
            m_status->setText(tr("Logged in; loading the profile..."));
            return;
        }
        // A refusal that comes with a verification picture to fetch wants its code.
        if (!m_keyLogin && m_account.GetVerifyCodePicture() == S_OK) {
            m_status->setText(tr("The service asks for the code of a verification picture."));
            return;
        }
        SetBusy(false);
        m_status->setText(r.description.empty() ? tr("Login refused (code %1).").arg(r.code)
                                                : Text(r.description));
    };
    e.onVerifyCodePicture = [this](bool ok, const std::string& path) {
        SetBusy(false);
        if (!ok) {
            m_status->setText(tr("The verification picture could not be fetched; try again."));
            return;
        }
        ShowPicture(Text(path));
    };
    e.onUserInfoResult = [this](const kyaccount::Result& r) {
        if (r.code != 0) {
            m_status->setText(
                tr("Logged in, but the profile could not be read (code %1).").arg(r.code));
            return;
        }
        ShowProfile();
    };
    e.onRequestError = [this](int32_t code) {
        SetBusy(false);
        m_status->setText(
            tr("No answer from the service: %1.").arg(Text(kyaccount::DescribeError(code))));
    };
    e.onKickOut = [this] {
        ShowLoginPage(tr("You were logged out: your account logged in on another device."));
    };
    e.onSessionTimeout = [this] {
        ShowLoginPage(tr("Your session has ended; please log in again."));
    };
    e.onChannelOffline = [this] {
        ShowLoginPage(tr("The connection to the service was lost; please log in again."));
    };
    return e;
}

void LoginWindow::LogIn() {
    const std::string name = m_userName->text().trimmed().toStdString();
    const std::string password = m_password->text().toStdString();
    if (name.empty()) {
        m_status->setText(tr("Type your user name."));
        return;
    }
    const bool withCode = m_verification->isVisible();
    m_keyLogin = password.empty() && !withCode && m_remember->isChecked();
    if (password.empty() && !m_keyLogin) {
        m_status->setText(tr("Type your password."));
        return;
    }
    const HRESULT hr =
        m_keyLogin ? m_account.KeyLogin(name)
                   : m_account.Login(name, password, m_code->text().trimmed().toStdString());
    if (hr != S_OK) {
        m_status->setText(m_keyLogin
                              ? tr("No saved login for %1; type the password.").arg(Text(name))
                              : tr("A login is already running."));
        return;
    }
    m_verification->hide();
    m_code->clear();
    SetBusy(true);
    m_status->setText(tr("Logging in..."));
}

void LoginWindow::LogOut() {
    m_account.Logout();  // the answer arrives while the loop runs; the window goes on at once
    m_loggedIn = false;
    if (!m_remember->isChecked()) QFile::remove(RememberedFile());
    ShowLoginPage(tr("Logged out."));
}

void LoginWindow::closeEvent(QCloseEvent* event) {
    EndSession();
    QWidget::closeEvent(event);
}

void LoginWindow::EndSession() {
    if (m_loggedIn) m_account.LogoutAndWait(5000);
    m_loggedIn = false;
}

void LoginWindow::ShowLoginPage(const QString& message) {
    m_loggedIn = false;
    SetBusy(false);
    m_password->clear();
    m_pages->setCurrentIndex(0);
    m_status->setText(message);
}

void LoginWindow::ShowProfile() {
    SetBusy(false);
    m_loggedIn = true;
    const std::optional<kyaccount::Identity> who = m_account.GetIdentity();
    const std::optional<kyaccount::Profile> profile = m_account.GetProfile();
    if (!who || !profile) return;
    m_welcome->setText(tr("Hello, %1").arg(Text(who->nickName)));
    QStringList lines;
    lines << tr("User %1 (no. %2)").arg(Text(who->userName)).arg(who->userNewNo);
    QStringList place;
    for (const std::string* part : {&profile->city, &profile->province, &profile->country})
        if (!part->empty()) place << Text(*part);
    if (!place.isEmpty()) lines << place.join(", ");
    if (const std::optional<kyaccount::Vip> vip =
            m_account.GetVip(static_cast<int32_t>(m_options.vasId)))
        lines << (vip->isVip
                      ? tr("VIP level %1 until %2").arg(vip->level).arg(Text(vip->expireDate))
                      : tr("No VIP membership"));
    m_details->setText(lines.join('\n'));
    m_pages->setCurrentIndex(1);
    m_status->clear();
    // "Remember me" keeps the name; the component keeps the login key in the same folder.
    if (m_remember->isChecked()) {
        QSaveFile file(RememberedFile());
        if (file.open(QIODevice::WriteOnly)) {
            file.write(m_userName->text().trimmed().toUtf8());
            file.commit();
        }
    } else {
        QFile::remove(RememberedFile());
    }
}

void LoginWindow::ShowPicture(const QString& path) {
    QPixmap picture(path);
    QFile::remove(path);  // the picture is the application's once reported: keep nothing behind
    m_picture->setPixmap(picture.scaledToHeight(48, Qt::SmoothTransformation));
    m_verification->show();
    m_code->setFocus();
}

void LoginWindow::SetBusy(bool busy) {
    m_logIn->setEnabled(!busy);
    m_userName->setEnabled(!busy);
    m_password->setEnabled(!busy);
}

QString LoginWindow::RememberedFile() const {
    return QDir(m_options.configFolder).filePath("remembered-user");
}
