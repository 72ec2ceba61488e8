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

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);

    const AppConfig& config_;
    TaskRuntime& tasks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string, std::map<long, bool>> listeners_;
    int last_x_ = INT32_MIN, last_y_ = INT32_MIN;
};

// The page's own origin.
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageOrigin = "app://localhost";

}  // namespace corvane
