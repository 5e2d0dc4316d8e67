/*
 * Connects the page's script to back-end commands and events on the main thread. Each invoke hands
 * a command to the dispatch function with a one-shot answer tagged with the current generation, so
 * a reply meant for a document that reset has since replaced is dropped. Answers from other
 * threads reach the bridge through the shared Gate and are queued back to its thread; once close
 * clears the gate, they stop. Events go only to names with a positive subscription count, and
 * names marked by keep_until_listened hold their latest payload until a listen. The bootstrap
 * script is the page-side half, matching request ids to pending promises.
 */
#include "lib/desktop/bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <memory>

namespace quenby::desktop {

Bridge::Bridge(Dispatch dispatch, QObject* parent)
    : QObject(parent), dispatch_(std::move(dispatch)), gate_(std::make_shared<Gate>()) {
    // The gate points back here until close; answers capture the gate rather than the bridge, so
    // they can outlive it.
    gate_->bridge = this;
}

Bridge::~Bridge() { close(); }

void Bridge::close() {
    const std::lock_guard lock(gate_->mutex);
    gate_->bridge = nullptr;
}

void Bridge::post(std::function<void(Bridge&)> work) {
    const std::lock_guard lock(gate_->mutex);
    Bridge* bridge = gate_->bridge;
    // The mutex stays held while the call is queued, so a close on another thread cannot clear the
    // bridge between this check and the invoke.
    if (!bridge) return;
    // Qt drops the call when the bridge is deleted before it runs.
    QMetaObject::invokeMethod(
        bridge, [bridge, work = std::move(work)] { work(*bridge); }, Qt::QueuedConnection);
}

void Bridge::reset() {
    // Raising the generation makes answer drop replies to requests the old document made, and
    // makes a queued starting-state read from listen skip itself.
    ++generation_;
    subscriptions_.clear();
}

void Bridge::keep_until_listened(const QString& name) { keep_.insert(name); }

// Example: with no listener for "x" and "x" kept, two deliveries leave only the second payload in
// kept_; a name neither listened to nor kept is dropped.
void Bridge::deliver(const QString& name, const QString& payload_json) {
    if (subscriptions_.value(name) > 0) {
        kept_.remove(name);  // a newer event replaces one still waiting
        Q_EMIT eventEmitted(name, payload_json);
    } else if (keep_.contains(name)) {
        kept_.insert(name, payload_json);
    }
}

void Bridge::answer(std::uint64_t generation, int request, bool ok, const QString& text) {
    // An answer for a document that has since been replaced would reach the wrong promise.
    if (generation == generation_) Q_EMIT reply(request, ok, text);
}

void Bridge::invoke(int request, const QString& command, const QString& args_json) {
    const std::uint64_t generation = generation_;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [gate = gate_, generation, request, answered](bool ok, std::string text) {
        // Only the first call of answer gets past exchange, whatever thread it comes from; any
        // later call returns at once.
        if (answered->exchange(true)) return;
        const QString qtext = QString::fromStdString(text);
        std::unique_lock lock(gate->mutex);
        Bridge* bridge = gate->bridge;
        if (!bridge) return;
        // On the bridge's own thread the reply is emitted directly, and the lock is released first
        // so the mutex is not held while reply runs its handlers.
        if (QThread::currentThread() == bridge->thread()) {
            // Only this thread deletes the bridge: it stays while this runs.
            lock.unlock();
            bridge->answer(generation, request, ok, qtext);
        } else {
            QMetaObject::invokeMethod(
                bridge, [bridge, generation, request, ok, qtext] { bridge->answer(generation, request, ok, qtext); },
                Qt::QueuedConnection);
        }
    };
    // The command and arguments are copied into std::string here so the string_views handed to the
    // dispatcher stay valid during the call.
    const std::string name = command.toStdString();
    const std::string args = args_json.toStdString();
    dispatch_(name, args, std::move(answer));
}

void Bridge::set_starting_state(const QString& name, std::function<QStringList()> state) {
    starting_states_.insert(name, std::move(state));
}

void Bridge::listen(int request, const QString& name) {
    // first is true only when the count rises from zero, so only the first listener of a name
    // triggers the starting-state read and later ones get no duplicate.
    const bool first = subscriptions_.value(name) == 0;
    subscriptions_[name] += 1;
    // Confirmed only now: every event delivered from here on follows this answer.
    Q_EMIT reply(request, true, QStringLiteral("null"));
    // A kept event follows on its own turn of the loop, after the page has its confirmation.
    if (kept_.contains(name)) {
        QMetaObject::invokeMethod(
            this,
            [this, name] {
                // Checked again when it runs: an unlisten or reset in between leaves the event
                // kept for the next listen.
                if (subscriptions_.value(name) > 0 && kept_.contains(name)) deliver(name, kept_.take(name));
            },
            Qt::QueuedConnection);
    }
    if (!first) return;
    const auto state = starting_states_.constFind(name);
    if (state == starting_states_.constEnd()) return;
    // Read behind the events already queued, which are older than what it reads: whatever the
    // document hears after it is newer.
    post([name, generation = generation_, read = state.value()](Bridge& bridge) {
        // A reset between queuing and running means this read belongs to a replaced document, so
        // it is skipped.
        if (bridge.generation_ != generation) return;
        for (const QString& payload : read()) bridge.deliver(name, payload);
    });
}

void Bridge::unlisten(const QString& name) {
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return;
    // The entry is erased at zero, so value() reads 0 for the name and the next listen counts as
    // first again.
    if (--it.value() <= 0) subscriptions_.erase(it);
}

// The script returns early when window.__QUENBY__ already exists, so a document that receives it
// twice keeps its first bridge.
QString bridge_bootstrap_script() {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString client;
    if (channel.open(QIODevice::ReadOnly)) client = QString::fromUtf8(channel.readAll());
    // The web channel client stays inside this function: the page sees only __QUENBY__.
    return QStringLiteral("(function () {\n'use strict';\nif (window.__QUENBY__) return;\n") + client +
           QStringLiteral(R"JS(
// The page's document is the only one its frame ever holds. The shell refuses every navigation
// that reaches it, but an about: address (about:blank, about:srcdoc) is loaded by the renderer
// without asking the shell, so every navigation to another document is cancelled here, before it
// starts; moves within the document (its router's history entries) go on.
if (window.navigation && typeof window.navigation.addEventListener === 'function') {
  window.navigation.addEventListener('navigate', function (event) {
    if (event.cancelable && !event.destination.sameDocument) event.preventDefault();
  });
}
var pending = new Map();
var listeners = new Map();
var nextRequest = 1;
var ready = new Promise(function (resolve) {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var bridge = channel.objects.quenby;
    bridge.reply.connect(function (request, ok, text) {
      var entry = pending.get(request);
      if (!entry) return;
      pending.delete(request);
      if (ok) entry.resolve(text); else entry.reject(text);
    });
    bridge.eventEmitted.connect(function (name, payload) {
      var set = listeners.get(name);
      if (!set) return;
      Array.from(set).forEach(function (handler) {
        try { handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
      });
    });
    resolve(bridge);
  });
});
function request(send) {
  return ready.then(function (bridge) {
    return new Promise(function (resolve, reject) {
      var id = nextRequest++;
      pending.set(id, { resolve: resolve, reject: reject });
      send(bridge, id);
    });
  });
}
function invoke(command, argsJson) {
  return request(function (bridge, id) {
    bridge.invoke(id, String(command), typeof argsJson === 'string' ? argsJson : '{}');
  });
}
function listen(name, handler) {
  name = String(name);
  if (typeof handler !== 'function') return Promise.reject('listen needs a handler');
  return request(function (bridge, id) { bridge.listen(id, name); }).then(function () {
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    var active = true;
    return function unlisten() {
      if (!active) return;
      active = false;
      set.delete(entry);
      ready.then(function (bridge) { bridge.unlisten(name); });
    };
  });
}
Object.defineProperty(window, '__QUENBY__', {
  value: Object.freeze({ invoke: invoke, listen: listen }),
  writable: false, enumerable: false, configurable: false
});
})();
)JS");
}

}  // namespace quenby::desktop
