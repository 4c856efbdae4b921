// A channel into a GLib main context: any thread sends, one source on the receiving
// context takes the values in the order sent. The queue is unbounded and guarded by its
// own mutex; a send wakes the context. Sending fails only once the receiving side is gone.
#pragma once

#include <glib.h>

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace webshell::desktop {

// The text of a send to a channel whose receiver is gone.
inline constexpr const char* closed_channel_text = "sending on a closed channel";

template <class T>
class MainChannel {
    struct Shared {
        std::mutex mutex;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiving = false;  // a receiver is attached and has not detached
        bool receiver_dropped = false;
        GSource* source = nullptr;  // one reference held while attached

        void wake_locked() {
            if (receiving && source) g_source_set_ready_time(source, 0);
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : m_shared(other.m_shared) { add(); }
        Sender(Sender&& other) noexcept : m_shared(std::move(other.m_shared)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(m_shared, other.m_shared);
            return *this;
        }
        ~Sender() { drop(); }

        // Queues `value`; fails with closed_channel_text once the receiver is gone.
        std::expected<void, std::string> send(T value) const {
            if (!m_shared) return std::unexpected(std::string(closed_channel_text));
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->receiver_dropped) return std::unexpected(std::string(closed_channel_text));
            m_shared->queue.push_back(std::move(value));
            m_shared->wake_locked();
            return {};
        }
        explicit operator bool() const { return m_shared != nullptr; }

    private:
        friend class MainChannel;
        explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { add(); }
        void add() {
            if (!m_shared) return;
            std::lock_guard lock(m_shared->mutex);
            ++m_shared->senders;
        }
        void drop() {
            if (!m_shared) return;
            // Held here until the lock is released: this may be the last reference.
            auto shared = std::move(m_shared);
            std::lock_guard lock(shared->mutex);
            if (--shared->senders == 0) shared->wake_locked();  // the receiver may detach now
        }
        std::shared_ptr<Shared> m_shared;
    };

    // Called once per value, in order; returning false detaches the receiver (values
    // still queued are dropped and later sends fail).
    using Handler = std::function<bool(T&&)>;

    class Receiver {
    public:
        // Attaches to `context` (nullptr: the global default context) at `priority`. The
        // receiver detaches by itself when the handler returns false, or when the queue
        // is empty and no sender is left.
        void attach(GMainContext* context, int priority, Handler handler, std::function<void()> on_detach = {}) && {
            auto* box = new Box{std::move(m_shared), std::move(handler), std::move(on_detach)};
            static GSourceFuncs funcs = {nullptr, nullptr, &MainChannel::dispatch, &MainChannel::finalize, nullptr, nullptr};
            GSource* source = g_source_new(&funcs, sizeof(SourceWithBox));
            reinterpret_cast<SourceWithBox*>(source)->box = box;
            g_source_set_priority(source, priority);
            {
                std::lock_guard lock(box->shared->mutex);
                box->shared->source = g_source_ref(source);
                box->shared->receiving = true;
                g_source_set_ready_time(source, box->shared->queue.empty() && box->shared->senders > 0 ? -1 : 0);
            }
            g_source_attach(source, context);
            g_source_unref(source);
        }
        // Drops the receiving side without attaching: later sends fail.
        ~Receiver() {
            if (!m_shared) return;
            std::lock_guard lock(m_shared->mutex);
            m_shared->receiver_dropped = true;
            m_shared->queue.clear();
        }
        Receiver(Receiver&&) noexcept = default;

    private:
        friend class MainChannel;
        explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        std::shared_ptr<Shared> m_shared;
    };

    static std::pair<Sender, Receiver> create() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }

private:
    struct Box {
        std::shared_ptr<Shared> shared;
        Handler handler;
        std::function<void()> on_detach;  // run once the receiver has detached
    };
    struct SourceWithBox {
        GSource source;
        Box* box;
    };

    static void detach_locked(Shared& shared, GSource* source) {
        shared.receiving = false;
        shared.receiver_dropped = true;
        shared.queue.clear();
        if (shared.source) {
            g_source_unref(shared.source);
            shared.source = nullptr;
        }
        g_source_destroy(source);
    }

    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        Box& box = *reinterpret_cast<SourceWithBox*>(source)->box;
        Shared& shared = *box.shared;
        g_source_set_ready_time(source, -1);
        for (;;) {
            std::unique_lock lock(shared.mutex);
            if (shared.queue.empty()) {
                if (shared.senders == 0) {
                    detach_locked(shared, source);
                    lock.unlock();
                    if (box.on_detach) box.on_detach();
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            }
            T value = std::move(shared.queue.front());
            shared.queue.pop_front();
            lock.unlock();
            if (!box.handler(std::move(value))) {
                lock.lock();
                detach_locked(shared, source);
                lock.unlock();
                if (box.on_detach) box.on_detach();
                return G_SOURCE_REMOVE;
            }
        }
    }

    static void finalize(GSource* source) {
        auto*& box = reinterpret_cast<SourceWithBox*>(source)->box;
        delete box;
        box = nullptr;
    }
};

} // namespace webshell::desktop
