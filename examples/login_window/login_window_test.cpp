// The login window driven as a user would, against a sandbox: password login and the profile,
// the verification picture and its code, a kick-out, and "remember me".
//   login_window_test ENDPOINTS_FILE [QTEST_ARGS]   (the sandbox's file; its control API is read
//   beside it)
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <kyaccount/kyaccount_qt.hpp>

#include <memory>

#include "LoginWindow.h"

namespace {
QString g_endpoints;
}

class LoginWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The sandbox writes its addresses just after the endpoints file the caller waited for.
        const QString about = QFileInfo(g_endpoints).dir().filePath("sandbox.json");
        QTRY_VERIFY_WITH_TIMEOUT(!(m_control = ControlAddress(about)).isEmpty(), 15000);
        QVERIFY(m_control.startsWith("http://127.0.0.1:"));
        QVERIFY(m_config.isValid());
    }
    void init() { QVERIFY(Control("POST", "/reset", "{}").has_value()); }
    void cleanup() {
        m_window.reset();  // a live session is logged out on the way
        QCOMPARE(LiveSessions(), 0);
    }

    void passwordLoginShowsTheProfile() {
        Open();
        Type("demo", "demo-password");
        QTRY_COMPARE_WITH_TIMEOUT(Page(), 1, 15000);
        QCOMPARE(Find<QLabel>("welcome")->text(), QString("Hello, Demo User"));
        QVERIFY(Find<QLabel>("details")->text().contains("VIP level"));
        QCOMPARE(LiveSessions(), 1);
        QTest::mouseClick(Find<QPushButton>("logOut"), Qt::LeftButton);
        QCOMPARE(Page(), 0);
        QCOMPARE(Find<QLabel>("status")->text(), QString("Logged out."));
        QTRY_COMPARE_WITH_TIMEOUT(LiveSessions(), 0, 15000);
    }

    void wrongPasswordSaysSo() {
        Open();
        Type("demo", "not-the-password");
        QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>("logIn")->isEnabled(), 15000);
        QCOMPARE(Page(), 0);
        QVERIFY(!Find<QLabel>("status")->text().isEmpty());
        QVERIFY(!Find<QWidget>("verification")->isVisible());
    }

    void verificationPictureThenItsCode() {
        QVERIFY(Control("POST", "/captcha", R"({"userName":"demo","code":"1357"})").has_value());
        Open();
        Type("demo", "demo-password");
        QTRY_VERIFY_WITH_TIMEOUT(Find<QWidget>("verification")->isVisible(), 15000);
        const QPixmap picture = Find<QLabel>("picture")->pixmap();
        QVERIFY(!picture.isNull());
        QVERIFY(picture.width() > picture.height());
        const std::optional<QJsonObject> shown = Control("GET", "/captcha");
        QVERIFY(shown.has_value());
        const QString code = shown->value("code").toString();
        QCOMPARE(code.size(), 4);
        if (const QByteArray path = qgetenv("KY_LOGIN_WINDOW_SCREENSHOT"); !path.isEmpty()) {
            QTest::keyClicks(Find<QLineEdit>("code"), code);
            QVERIFY(m_window->grab().save(QString::fromLocal8Bit(path)));
            Find<QLineEdit>("code")->clear();
        }
        QTest::keyClicks(Find<QLineEdit>("code"), code);
        QTest::mouseClick(Find<QPushButton>("logIn"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Page(), 1, 15000);
    }

    void kickOutShowsAMessage() {
        Open();
        Type("demo", "demo-password");
        QTRY_COMPARE_WITH_TIMEOUT(Page(), 1, 15000);
        QVERIFY(
            Control("POST", "/channel/push", R"({"userID":10001,"type":"kickout"})").has_value());
        // The channel asks every 300 s by itself; an urgent message makes it ask now.
        QVERIFY(m_window->account().PostChannelMessage("presence", "{}", true).has_value());
        QTRY_COMPARE_WITH_TIMEOUT(Page(), 0, 15000);
        QVERIFY(Find<QLabel>("status")->text().contains("another device"));
    }

    void rememberMeLogsInWithTheSavedKey() {
        Open();
        Find<QCheckBox>("rememberMe")->setChecked(true);
        Type("demo", "demo-password");
        QTRY_COMPARE_WITH_TIMEOUT(Page(), 1, 15000);
        m_window.reset();
        QCOMPARE(LiveSessions(), 0);

        Open();  // the next start: the name is filled in, no password needed
        QCOMPARE(Find<QLineEdit>("userName")->text(), QString("demo"));
        QVERIFY(Find<QCheckBox>("rememberMe")->isChecked());
        QTest::mouseClick(Find<QPushButton>("logIn"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Page(), 1, 15000);
        Find<QCheckBox>("rememberMe")->setChecked(false);
        QTest::mouseClick(Find<QPushButton>("logOut"), Qt::LeftButton);
        QVERIFY(!QFileInfo::exists(m_config.filePath("remembered-user")));
    }

private:
    void Open() {
        LoginWindow::Options options;
        options.configFolder = m_config.path();
        options.signKey = "demo-sign-key";
        m_window = std::make_unique<LoginWindow>(options);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void Type(const QString& user, const QString& password) {
        QLineEdit* name = Find<QLineEdit>("userName");
        name->clear();
        QTest::keyClicks(name, user);
        QTest::keyClicks(Find<QLineEdit>("password"), password);
        QTest::mouseClick(Find<QPushButton>("logIn"), Qt::LeftButton);
    }
    template <class W>
    W* Find(const char* name) {
        W* w = m_window->findChild<W*>(name);
        if (!w) qFatal("no widget %s", name);
        return w;
    }
    int Page() { return Find<QStackedWidget>("pages")->currentIndex(); }

    // One call of the sandbox's control API; empty when it failed.
    std::optional<QJsonObject> Control(const QByteArray& method, const QString& path,
                                       const QByteArray& body = {}) {
        QNetworkRequest request(QUrl(m_control + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = m_net.sendCustomRequest(request, method, body);
        QEventLoop wait;
        QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        wait.exec();  // the account's events are delivered meanwhile, as in the application
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) return std::nullopt;
        return QJsonDocument::fromJson(reply->readAll()).object();
    }
    static QString ControlAddress(const QString& about) {
        QFile info(about);
        if (!info.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(info.readAll()).object().value("control").toString();
    }
    int LiveSessions() {
        const std::optional<QJsonObject> answer = Control("GET", "/sessions");
        return answer ? static_cast<int>(answer->value("sessions").toArray().size()) : -1;
    }

    QString m_control;
    QTemporaryDir m_config;
    QNetworkAccessManager m_net;
    kyaccount::QtPump m_pump;
    std::unique_ptr<LoginWindow> m_window;
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    g_endpoints = QString::fromLocal8Bit(argv[1]);
    QStringList args{QString::fromLocal8Bit(argv[0])};  // then QTest's own, such as test names
    for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    LoginWindowTest test;
    return QTest::qExec(&test, args);
}

#include "login_window_test.moc"
