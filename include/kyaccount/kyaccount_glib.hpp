/// \file kyaccount_glib.hpp
/// \brief Drives KyAccount from a GLib main loop.
///
/// A source on the thread's message descriptor pumps whenever the library has work (answers,
/// timers, sockets), so its events arrive in the loop's dispatch like those of any other source.
///
///     kyaccount::Account account(std::move(events));
///     kyaccount::GlibPump pump;        // on the thread-default main context
///     g_main_loop_run(loop);
///
/// - Attach it to a context that the account's owner thread iterates: the events of the
///   thread's account objects are delivered there and nowhere else.
/// - An exception thrown by a callback never crosses GLib: the pump catches it and hands it to
///   the `onException` handler, or keeps the first one for RethrowPending when there is none.
/// - Destroying the pump detaches the source; the account objects are not touched.
///
/// Header-only; link the library and glib-2.0 (pkg-config: kyaccount glib-2.0).
#ifndef KYACCOUNT_KYACCOUNT_GLIB_HPP
#define KYACCOUNT_KYACCOUNT_GLIB_HPP

#include <glib.h>

#include <exception>
#include <functional>
#include <utility>

#include "kyaccount.hpp"

namespace kyaccount {

/// A GLib source that pumps the calling thread's account events while attached.
class GlibPump {
public:
    /// Attaches the source. Call it on the thread that owns the account objects.
    /// \param context the main context that thread iterates; null: its thread-default context
    /// \param priority the source's priority
    /// \param onException receives an exception a callback threw; empty: RethrowPending has it
    explicit GlibPump(GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT,
                      std::function<void(std::exception_ptr)> onException = {})
        : m_pass(std::move(onException)) {
        static GSourceFuncs funcs = {nullptr, nullptr, &GlibPump::Dispatch,
                                     nullptr, nullptr, nullptr};
        m_source = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
        m_source->owner = this;
        g_source_set_priority(&m_source->base, priority);
        g_source_set_name(&m_source->base, "kyaccount");
        // The descriptor stays readable while work waits, so a pass that leaves some behind is
        // dispatched again on the next iteration.
        g_source_add_unix_fd(&m_source->base, MessageFd(), G_IO_IN);
        g_source_attach(&m_source->base, context ? context : g_main_context_get_thread_default());
    }
    ~GlibPump() {
        g_source_destroy(&m_source->base);
        g_source_unref(&m_source->base);
    }
    GlibPump(const GlibPump&) = delete;
    GlibPump& operator=(const GlibPump&) = delete;

    /// Rethrows the first exception a callback threw while no handler was given, and forgets it;
    /// does nothing when there is none.
    void RethrowPending() { m_pass.RethrowPending(); }

private:
    struct Source {
        GSource base;
        GlibPump* owner;
    };

    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<Source*>(source)->owner->m_pass.Run();
        return G_SOURCE_CONTINUE;
    }

    detail::LoopPass m_pass;
    Source* m_source = nullptr;
};

}  // namespace kyaccount

#endif  // KYACCOUNT_KYACCOUNT_GLIB_HPP
