/// \file kyaccount_qt.hpp
/// \brief Drives KyAccount from Qt's event loop.
///
/// A QSocketNotifier on the thread's message descriptor pumps whenever the library has work
/// (answers, timers, sockets), so its events arrive between the application's own, on the GUI
/// (or owner) thread.
///
///     QApplication app(argc, argv);
///     kyaccount::Account account(std::move(events));
///     kyaccount::QtPump pump;
///     return app.exec();
///
/// - Create it on the thread that owns the account objects and runs their Qt event loop.
/// - An exception thrown by a callback never crosses Qt: the pump catches it and hands it to the
///   `onException` handler, or keeps the first one for RethrowPending when there is none.
/// - Destroying the pump stops the notifier; the account objects are not touched.
///
/// Header-only and without moc; link the library and Qt6::Core.
#ifndef KYACCOUNT_KYACCOUNT_QT_HPP
#define KYACCOUNT_KYACCOUNT_QT_HPP

#include <QObject>
#include <QSocketNotifier>

#include <exception>
#include <functional>
#include <utility>

#include "kyaccount.hpp"

namespace kyaccount {

/// A QSocketNotifier that pumps the calling thread's account events while it exists.
class QtPump {
public:
    /// Starts the notifier. Call it on the thread that owns the account objects and runs their
    /// Qt event loop.
    /// \param onException receives an exception a callback threw; empty: RethrowPending has it
    explicit QtPump(std::function<void(std::exception_ptr)> onException = {})
        : m_pass(std::move(onException)), m_notifier(MessageFd(), QSocketNotifier::Read) {
        // The descriptor stays readable while work waits, so the notifier fires again after a
        // pass that left some behind.
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier,
                         [this] { m_pass.Run(); });
    }
    QtPump(const QtPump&) = delete;
    QtPump& operator=(const QtPump&) = delete;

    /// Rethrows the first exception a callback threw while no handler was given, and forgets it;
    /// does nothing when there is none.
    void RethrowPending() { m_pass.RethrowPending(); }

private:
    detail::LoopPass m_pass;  // before the notifier, whose slot uses it
    QSocketNotifier m_notifier;
};

}  // namespace kyaccount

#endif  // KYACCOUNT_KYACCOUNT_QT_HPP
