// The shell operations that the page may call (after the permission check).
#include <gtk/gtk.h>

#include <cmath>

#include "app/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/opener.hpp"

namespace corvane {

namespace {

Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"position", {{"x", g.x * s}, {"y", g.y * s}}},
                {"size", {{"width", g.width * s}, {"height", g.height * s}}},
                {"scaleFactor", s}};
}

GdkMonitor* current_monitor(GtkWindow* win) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    if (gw) return gdk_display_get_monitor_at_window(display, gw);
    return gdk_display_get_primary_monitor(display);
}

int number_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number())
        throw std::runtime_error(std::string("invalid args `") + key + "`: expected a number");
    double v = args[key].get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 1e7) throw std::runtime_error(std::string("invalid args `") + key + "`: out of range");
    return static_cast<int>(std::lround(v));
}

bool is_minimized(GtkWindow* win) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

// Runs `fn` on the window from the event loop, once the current call has been answered; nothing
// happens when the window is gone by then.
void defer_on_window(MainWindow& w, void (*fn)(GtkWindow*)) {
    struct Job {
        GtkWindow* win;
        void (*fn)(GtkWindow*);
    };
    auto* job = new Job{w.window(), fn};
    g_object_add_weak_pointer(G_OBJECT(job->win), reinterpret_cast<gpointer*>(&job->win));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (job->win) {
                g_object_remove_weak_pointer(G_OBJECT(job->win), reinterpret_cast<gpointer*>(&job->win));
                job->fn(job->win);
            }
            delete job;
            return G_SOURCE_REMOVE;
        },
        job);
}

}  // namespace

Answer shell_operation(MainWindow& w, const std::string& op, const Json& args) {
    const AppConfig& c = w.config();
    // Application
    if (op == "app|name") return Answer::success(c.product_title);
    if (op == "app|version") return Answer::success(c.version);
    if (op == "app|identifier") return Answer::success(c.identifier);
    if (op == "app|shell_version") return Answer::success(std::to_string(webkit_get_major_version()) + "." +
                                                         std::to_string(webkit_get_minor_version()));
    if (op == "app|supports_multiple_windows") return Answer::success(false);
    if (op == "app|bundle_type") return Answer::success(nullptr);

    // Events
    if (op == "event|listen" || op == "event|unlisten") {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains("id") ||
            !args["id"].is_number_integer())
            return Answer::failure("invalid args: expected event and id");
        const std::string event = args["event"].get<std::string>();
        const long id = args["id"].get<long>();
        if (op == "event|listen") w.add_listener(event, id);
        else w.remove_listener(event, id);
        return Answer::success(nullptr);
    }
    if (op == "event|emit" || op == "event|emit_to") {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
            return Answer::failure("invalid args: expected event");
        const std::string event = args["event"].get<std::string>();
        if (event == "close-requested") return Answer::failure("close-requested is raised by the window only");
        w.emit(event, args.value("payload", Json(nullptr)));
        return Answer::success(nullptr);
    }

    // Opener
    if (op == "opener|open_url") {
        if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
            return Answer::failure("invalid args `url`: expected a string");
        std::string err = open_url(args["url"].get<std::string>());
        return err.empty() ? Answer::success(nullptr) : Answer::failure(err);
    }

    // Windows: the one window "main"
    if (op.rfind("window|", 0) == 0) {
        if (op == "window|get_all_windows") return Answer::success(w.window() ? Json::array({w.label()}) : Json::array());
        if (args.is_object() && args.contains("label") && args["label"] != Json(w.label()))
            return Answer::failure("window not found");
        GtkWindow* win = w.window();
        if (!win) return Answer::failure("window not found");
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
        const int s = w.scale();
        if (op == "window|minimize") { gtk_window_iconify(win); return Answer::success(nullptr); }
        if (op == "window|show") { gtk_widget_show(GTK_WIDGET(win)); return Answer::success(nullptr); }
        if (op == "window|hide") { gtk_widget_hide(GTK_WIDGET(win)); return Answer::success(nullptr); }
        if (op == "window|set_focus") { gtk_window_present(win); return Answer::success(nullptr); }
        // Closing and destroying happen after the answer has reached the page.
        if (op == "window|close") { defer_on_window(w, [](GtkWindow* x) { gtk_window_close(x); }); return Answer::success(nullptr); }
        if (op == "window|destroy") { defer_on_window(w, [](GtkWindow* x) { gtk_widget_destroy(GTK_WIDGET(x)); }); return Answer::success(nullptr); }
        if (op == "window|set_position") {
            const int x = number_arg(args, "x"), y = number_arg(args, "y");
            gtk_window_move(win, x / s, y / s);
            return Answer::success(nullptr);
        }
        if (op == "window|start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return Answer::failure("no pointer device");
            int px = 0, py = 0;
            gdk_device_get_position(pointer, nullptr, &px, &py);
            gtk_window_begin_move_drag(win, 1, px, py, GDK_CURRENT_TIME);
            return Answer::success(nullptr);
        }
        if (op == "window|outer_size" || op == "window|inner_size") {
            int width = 0, height = 0;
            gtk_window_get_size(win, &width, &height);
            return Answer::success(Json{{"width", width * s}, {"height", height * s}});
        }
        if (op == "window|outer_position" || op == "window|inner_position") {
            int x = 0, y = 0;
            gtk_window_get_position(win, &x, &y);
            return Answer::success(Json{{"x", x * s}, {"y", y * s}});
        }
        if (op == "window|scale_factor") return Answer::success(s);
        if (op == "window|current_monitor") return Answer::success(monitor_json(current_monitor(win)));
        if (op == "window|primary_monitor") return Answer::success(monitor_json(gdk_display_get_primary_monitor(display)));
        if (op == "window|available_monitors") {
            Json list = Json::array();
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            return Answer::success(list);
        }
        if (op == "window|cursor_position") {
            GdkSeat* seat = gdk_display_get_default_seat(display);
            int px = 0, py = 0;
            if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &px, &py);
            return Answer::success(Json{{"x", px * s}, {"y", py * s}});
        }
        if (op == "window|title") return Answer::success(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
        if (op == "window|theme") return Answer::success("light");
        if (op == "window|is_minimized") return Answer::success(is_minimized(win));
        if (op == "window|is_visible") return Answer::success(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
        if (op == "window|is_focused") return Answer::success(static_cast<bool>(gtk_window_is_active(win)));
        if (op == "window|is_decorated") return Answer::success(static_cast<bool>(gtk_window_get_decorated(win)));
        if (op == "window|is_resizable") return Answer::success(static_cast<bool>(gtk_window_get_resizable(win)));
        if (op == "window|is_maximizable") return Answer::success(c.window.maximizable);
        if (op == "window|is_maximized") return Answer::success(static_cast<bool>(gtk_window_is_maximized(win)));
        if (op == "window|is_minimizable" || op == "window|is_closable" || op == "window|is_enabled")
            return Answer::success(true);
        if (op == "window|is_fullscreen" || op == "window|is_always_on_top") return Answer::success(false);
    }
    return Answer::failure(op + " is not supported on this platform");
}

}  // namespace corvane
