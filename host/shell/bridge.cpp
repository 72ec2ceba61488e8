#include "shell/bridge.hpp"

#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/command_table.hpp"
#include "core/request.hpp"
#include "shell/embedded.hpp"
#include "shell/main_window.hpp"

namespace corvane {

namespace {

constexpr const char* kChannel = "corvane";

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
};

gboolean deliver_reply(gpointer data) {
    auto* p = static_cast<PendingReply*>(data);
    JSCValue* v = jsc_value_new_string(p->context, p->text.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
    return G_SOURCE_REMOVE;
}

// Runs `fn` on the main thread: at once when called there, else from the main loop. Never on the
// calling thread otherwise: once the loop has ended (the window is gone) nobody holds the main
// context, and g_main_context_invoke would then run `fn` right there, on a worker, against a web
// view that is no more; the call is then dropped with the process's end.
void on_main_thread(GSourceFunc fn, gpointer data) {
    if (g_main_context_is_owner(g_main_context_default()))
        fn(data);
    else
        g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, nullptr);
}

// Answers a page call; safe from any thread (the answer is delivered on the main thread).
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& a) {
    auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), answer_envelope(a)};
    on_main_thread(deliver_reply, p);
}

struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

gboolean release_held(gpointer data) {
    auto* h = static_cast<Held*>(data);
    webkit_script_message_reply_unref(h->reply);
    g_object_unref(h->context);
    delete h;
    return G_SOURCE_REMOVE;
}

// The bridge of one window: the window, and the key that its top frame's bridge script sends
// with every message.
struct Bridge {
    MainWindow* window;
    std::string key;
};

// 32 random bytes as 64 hex digits.
std::string new_bridge_key() {
    unsigned char bytes[32];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no random bytes for the page bridge: ") + std::strerror(errno));
        }
        have += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Compares without stopping at the first difference, so the time taken tells nothing of the key.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr const char* kRefused = "the bridge serves only the application's own page";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    const Bridge& bridge = *static_cast<const Bridge*>(data);
    MainWindow& w = *bridge.window;
    JSCContext* context = jsc_value_get_context(value);
    // Only the bridge script of the application's own page in the top frame knows the key:
    // messages from frames inside the page (or from anything else) are refused unread.
    std::string text;
    if (jsc_value_is_string(value)) {
        gchar* t = jsc_value_to_string(value);
        if (t) text = t;
        g_free(t);
    }
    if (!w.showing_own_page() || text.size() < bridge.key.size() ||
        !same_key(std::string_view(text).substr(0, bridge.key.size()), bridge.key)) {
        send_reply(reply, context, Answer::failure(kRefused));
        return TRUE;
    }
    Json msg;
    try {
        msg = parse_request(std::string_view(text).substr(bridge.key.size()));
        if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) throw std::runtime_error("no kind");
    } catch (const RequestTooLarge& e) {
        send_reply(reply, context, Answer::failure(e.what()));
        return TRUE;
    } catch (const std::exception&) {
        send_reply(reply, context, Answer::failure("malformed bridge message"));
        return TRUE;
    }
    const std::string kind = msg["kind"].get<std::string>();
    const Json args = msg.contains("args") ? msg["args"] : Json::object();
    if (kind == "cmd" && msg.contains("cmd") && msg["cmd"].is_string()) {
        const std::string name = msg["cmd"].get<std::string>();
        // The reply channel stays referenced until the answer is sent, also by a task.
        auto held = std::shared_ptr<Held>(
            new Held{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))},
            [](Held* h) { on_main_thread(release_held, h); });
        auto answer = [held](const Answer& a) { send_reply(held->reply, held->context, a); };
        if (!dispatch_command(name, args, answer, w.tasks())) answer(Answer::failure(not_found_error(name)));
        return TRUE;
    }
    if (kind == "shell" && msg.contains("op") && msg["op"].is_string()) {
        const std::string op = msg["op"].get<std::string>();
        if (!w.config().permissions.count(op)) {
            send_reply(reply, context, Answer::failure(not_allowed_error(op)));
            return TRUE;
        }
        Answer a;
        try {
            a = shell_operation(w, op, args);
        } catch (const std::exception& e) {
            a = Answer::failure(e.what());
        }
        send_reply(reply, context, a);
        return TRUE;
    }
    send_reply(reply, context, Answer::failure("malformed bridge message"));
    return TRUE;
}

// Every script goes into the top frame only, and only while it shows the application's own
// page: frames inside the page get no bridge, and neither does a page from anywhere else that
// the window comes to show.
void add_script(WebKitUserContentManager* ucm, std::string_view source) {
    std::string s(source);
    const std::string own_pages = std::string(kPageOrigin) + "/*";
    const gchar* allowed[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

}  // namespace

std::string answer_envelope(const Answer& a) {
    Json env = a.ok ? Json{{"ok", a.value}} : Json{{"error", a.error}};
    return env.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string not_allowed_error(const std::string& op) {
    return op + " not allowed by the permission set";
}

std::string bridge_script_with_key(std::string_view source, const std::string& key) {
    static constexpr std::string_view kPlaceholder = "@BRIDGE_KEY@";
    std::string s(source);
    const std::size_t at = s.find(kPlaceholder);
    if (at == std::string::npos) throw std::logic_error("the bridge script has no place for its key");
    return s.replace(at, kPlaceholder.size(), key);
}

void install_bridge(MainWindow& w) {
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w.view());
    auto* bridge = new Bridge{&w, new_bridge_key()};
    // The core bridge first, then the URL opener's and the self-updater's scripts.
    add_script(ucm, bridge_script_with_key(embedded::bridge_js(), bridge->key));
    add_script(ucm, embedded::opener_js());
    add_script(ucm, embedded::updater_js());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
    g_signal_connect_data(ucm, "script-message-with-reply-received", G_CALLBACK(on_message), bridge,
                          [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags(0));
}

}  // namespace corvane
