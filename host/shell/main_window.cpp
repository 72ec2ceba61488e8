#include "shell/main_window.hpp"

#include <algorithm>

#include "platform/data_dir.hpp"
#include "platform/web_engine_memory.hpp"
#include "shell/bridge.hpp"
#include "shell/opener.hpp"
#include "shell/page_scheme.hpp"

namespace corvane {

namespace {
// The window's height: the configured one where the work area (the monitor less the panels) has
// room for it; on a shorter work area (a small screen, or a large one at a high scale) the window
// is as tall as the work area, and the page's screens scroll. The monitor is the one the window
// is centred on: the pointer's, else the primary one.
int fitted_height(int wanted) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return wanted;
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return wanted;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area.height > 0 && area.height < wanted ? area.height : wanted;
}
}  // namespace

MainWindow::MainWindow(const AppConfig& config, TaskRuntime& tasks) : config_(config), tasks_(tasks) {
    // Web view data (local storage and the like) lives in the application's data folder.
    const std::string base = (data_dir() / "webview").string();
    const std::string cache = (data_dir() / "webview-cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
    // The helpers measure their own memory less often than the engine's default: see
    // kWebEngineMemoryPoll.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kWebEngineMemoryPoll);
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    register_page_scheme(context, config_);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is one small window whose only motion is a few CSS pulses: drawing it without
    // the accelerated compositor costs a fraction of the CPU and memory (no GPU here anyway).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // For support and tests: CORVANE_CONSOLE=1 copies the page's console lines to stdout.
    if (const char* console = g_getenv("CORVANE_CONSOLE"); console && g_strcmp0(console, "1") == 0)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    install_bridge(*this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    gtk_window_set_title(window_, config_.window.title.c_str());
    gtk_window_set_decorated(window_, config_.window.decorations);
    gtk_window_set_resizable(window_, config_.window.resizable);
    const int height = fitted_height(config_.window.height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), config_.window.width, height);
    gtk_window_set_default_size(window_, config_.window.width, height);
    if (config_.window.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (config_.icon_rgba.size() == 32 * 32 * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(config_.icon_rgba.data()),
                                                   GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // The window's state for the page: focus, minimised or hidden, and fully covered (X reports
    // visibility only to windows that ask for it).
    gtk_widget_add_events(GTK_WIDGET(window_), GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(on_visibility), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map_change), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(on_map_change), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    const std::string url = std::string(kPageOrigin) + "/" + config_.window.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

MainWindow::~MainWindow() {
    if (report_source_) g_source_remove(report_source_);
    if (restart_source_) g_source_remove(restart_source_);
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::update_state(State next) {
    const auto out_of_view = [](const State& s) { return s.obscured || s.minimized; };
    const bool back_in_view = out_of_view(reported_) && !out_of_view(next);
    state_ = next;
    // While out of view the page leaves its per-second texts alone; the server is about to
    // draw the window again, so the page hears of it at once and catches up for the first frames.
    if (back_in_view && !report_always_) {
        if (report_source_) g_source_remove(report_source_);
        report_source_ = 0;
        report_state();
        return;
    }
    report_state_soon(false);
}

void MainWindow::report_state() {
    report_always_ = false;
    reported_ = state_;
    emit("window-state", Json{{"focused", state_.focused}, {"obscured", state_.obscured}, {"minimized", state_.minimized}});
}

void MainWindow::report_state_soon(bool always) {
    report_always_ = report_always_ || always;
    if (report_source_ || (!report_always_ && state_ == reported_)) return;
    // Focus, stacking and mapping changes come in bursts (minimising is an unmap, a state change
    // and a focus change): the page hears the outcome once.
    report_source_ = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<MainWindow*>(data);
            w->report_source_ = 0;
            if (!w->report_always_ && w->state_ == w->reported_) return G_SOURCE_REMOVE;
            w->report_state();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MainWindow::on_active(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    if (!w->window_) return;
    State next = w->state_;
    next.focused = gtk_window_is_active(w->window_);
    w->update_state(next);
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    w->iconified_ = (event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
    State next = w->state_;
    next.minimized = w->iconified_ || !w->mapped_;
    w->update_state(next);
    return FALSE;
}

gboolean MainWindow::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    State next = w->state_;
    next.obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
    w->update_state(next);
    return FALSE;
}

gboolean MainWindow::on_map_change(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    w->mapped_ = event->type == GDK_MAP;
    State next = w->state_;
    next.minimized = w->iconified_ || !w->mapped_;
    // An unmapped window receives no visibility reports: it counts as uncovered until the
    // server says otherwise after the next map.
    if (!w->mapped_) next.obscured = false;
    w->update_state(next);
    return FALSE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document starts without the state: tell it once its script has run.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<MainWindow*>(self)->report_state_soon(true);
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // The page runs the tracking: a window left blank would track nothing and show nothing. Load
    // it again, with the mark that tells it why (it then carries on with the session that was
    // running instead of starting as after a launch); a page that takes its process down again at
    // once is loaded again only after a pause, never in a tight loop.
    const gint64 now = g_get_monotonic_time();
    const gint64 pause = kPageRestartPause * G_USEC_PER_SEC;
    const gint64 wait = w->last_page_restart_ == 0 ? 0 : std::max<gint64>(0, w->last_page_restart_ + pause - now);
    g_printerr("corvane: the page's process %s; loading the page again%s\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory", wait ? " shortly" : "");
    if (w->restart_source_) return;
    w->restart_source_ = g_timeout_add(
        static_cast<guint>(wait / 1000),
        [](gpointer data) -> gboolean {
            auto* w = static_cast<MainWindow*>(data);
            w->restart_source_ = 0;
            w->last_page_restart_ = g_get_monotonic_time();
            const std::string url = std::string(kPageOrigin) + "/" + w->config_.window.url + kAfterCrashQuery;
            webkit_web_view_load_uri(w->view_, url.c_str());
            return G_SOURCE_REMOVE;
        },
        w);
}

int MainWindow::scale() const {
    if (!window_) return 1;
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

namespace {
bool own_page_address(const char* uri) {
    const std::string prefix = std::string(kPageOrigin) + "/";
    return uri && std::string(uri).rfind(prefix, 0) == 0;
}
}  // namespace

bool MainWindow::showing_own_page() const { return own_page_address(view_ ? webkit_web_view_get_uri(view_) : nullptr); }

void MainWindow::emit(const std::string& event, const Json& payload) {
    if (!view_ || !window_) return;
    const std::string script = "window.__SHELL__ && window.__SHELL__.__emit(" + Json(event).dump() + ", " +
                               payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::add_listener(const std::string& event, long id) { listeners_[event][id] = true; }

void MainWindow::remove_listener(const std::string& event, long id) {
    auto it = listeners_.find(event);
    if (it != listeners_.end()) it->second.erase(id);
}

bool MainWindow::has_listeners(const std::string& event) const {
    auto it = listeners_.find(event);
    return it != listeners_.end() && !it->second.empty();
}

void MainWindow::bring_forward() {
    if (!window_) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    // With a close-requested listener on the page the close is held back and handed to it; the
    // page then destroys the window itself (or lets a later request through).
    if (w->has_listeners("close-requested")) {
        w->emit("close-requested", nullptr);
        return TRUE;
    }
    return FALSE;
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    if (!w->window_) return FALSE;
    int x = 0, y = 0;
    gtk_window_get_position(w->window_, &x, &y);
    if (x != w->last_x_ || y != w->last_y_) {
        const bool first = w->last_x_ == INT32_MIN;
        w->last_x_ = x;
        w->last_y_ = y;
        const int s = w->scale();
        if (!first) w->emit("moved", Json{{"x", x * s}, {"y", y * s}});
    }
    return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    w->view_ = nullptr;
    // The application ends when its last window is gone.
    gtk_main_quit();
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    // A link that asks for a new window goes to the default browser when its scheme is allowed.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        if (uri && webkit_navigation_action_is_user_gesture(action) && opener_allows(uri)) open_url(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Frames inside the page show only the application's own page files: a frame's document
    // from anywhere else (a server, data:, an inline srcdoc document) is not loaded.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        if (req && g_strcmp0(webkit_uri_request_get_uri(req), "about:srcdoc") == 0) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !own_page_address(req ? webkit_uri_request_get_uri(req) : nullptr)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace corvane
