#pragma once
// The one window "main": a frameless GtkWindow holding the WebKit view that shows the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "app/app_config.hpp"
#include "core/json.hpp"

namespace corvane {

class TaskRuntime;

class MainWindow {
public:
    MainWindow(const AppConfig& config, TaskRuntime& tasks);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    const AppConfig& config() const { return config_; }
    TaskRuntime& tasks() { return tasks_; }
    GtkWindow* window() const { return window_; }  // null once destroyed
    WebKitWebView* view() const { return view_; }
    const std::string& label() const { return config_.window.label; }

    // Sends an event to the page's listeners.
    void emit(const std::string& event, const Json& payload);
    // Page listeners per event, kept so the host knows whether to hold a close request back.
    void add_listener(const std::string& event, long id);
    void remove_listener(const std::string& event, long id);
    bool has_listeners(const std::string& event) const;

    // Brings the window forward: leave the minimised state, show, take the focus.
    void bring_forward();
    // The window's scale factor (physical pixels per logical pixel).
    int scale() const;
    // Whether the page shown is the application's own (bridge calls from elsewhere are refused).
    bool showing_own_page() const;

    // What the window manager and the X server say about the window: whether it has the input
    // focus, whether other windows cover it completely, whether it is minimised (or hidden).
    // The page hears of every change as the event "window-state" {focused, obscured, minimized}
    // and of the whole state again after each load, so that it can rest while nobody sees it.
    struct State {
        bool focused = false;
        bool obscured = false;
        bool minimized = false;
        bool operator==(const State&) const = default;
    };
    State state() const { return state_; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_visibility(GtkWidget*, GdkEventVisibility*, gpointer self);
    static gboolean on_map_change(GtkWidget*, GdkEvent*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    // Takes a new state; the page hears of it once the current burst of window events is over.
    void update_state(State next);
    void report_state_soon(bool always);
    void report_state();

    const AppConfig& config_;
    TaskRuntime& tasks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string, std::map<long, bool>> listeners_;
    int last_x_ = INT32_MIN, last_y_ = INT32_MIN;
    State state_;
    State reported_;
    bool report_always_ = true;  // the page has not heard the state since its last load
    guint report_source_ = 0;
    static constexpr int kPageRestartPause = 10;  // seconds between two loads after a page crash
    guint restart_source_ = 0;
    gint64 last_page_restart_ = 0;  // monotonic microseconds; 0 before the first
    bool iconified_ = false, mapped_ = false;
};

// The query of the page's address when the shell loads it again after its process ended.
inline constexpr const char* kAfterCrashQuery = "?after=crash";

// The page's own origin.
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageOrigin = "app://localhost";

}  // namespace corvane
