// Finds an element of a running program through the accessibility bus (AT-SPI) and prints its
// rectangle in the coordinates of its window, so that an end-to-end test clicks where the
// element is on screen rather than at a point fixed in the test.
//
//   a11y-find PID ROLE NAME     prints "x y width height" of the first shown element of that
//                               role (e.g. "push button") whose name matches NAME, a shell
//                               pattern ("Stop", "Demo Studio*"); exit 1 if none
//   a11y-find PID ROLE NAME --enabled    the same, for an element that also takes input
//   a11y-find PID ROLE NAME --focused    the same, for the element that has the keyboard focus
//   a11y-find PID --dump        prints the program's tree: role, name, rectangle, the text of a
//                               nameless element, expanded, shown
//   a11y-find PID --events SECONDS   prints, one line each, the events the program sends on the
//                               bus for that long: "EVENT-TYPE|ROLE|NAME|DETAIL1|DETAIL2|TEXT"
//                               (TEXT: the text the event carries, as an announcement or the
//                               text a change inserted, or the name or text of the element it
//                               added); "ready" once it listens and has read the program's
//                               elements, as a screen reader does before it reports changes;
//                               other programs' events as "elsewhere:EVENT-TYPE|||D1|D2|sender"
#include <atspi/atspi.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* want_role;
static const char* want_name;
static int dump;
static int need_enabled;
static int need_focused;

static int name_matches(const char* name) { return fnmatch(want_name, name, 0) == 0; }

// Depth-first; answers 1 once a match was printed.
static int walk(AtspiAccessible* node, int depth) {
  if (depth > 80) return 0;
  gchar* name = atspi_accessible_get_name(node, NULL);
  gchar* role = atspi_accessible_get_role_name(node, NULL);
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  int showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  int enabled = states && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
  int focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  int expanded = states && atspi_state_set_contains(states, ATSPI_STATE_EXPANDED);
  if (states) g_object_unref(states);
  AtspiComponent* comp = atspi_accessible_get_component_iface(node);
  AtspiRect* r = comp ? atspi_component_get_extents(comp, ATSPI_COORD_TYPE_WINDOW, NULL) : NULL;
  int found = 0;
  if (dump) {
    printf("%*s%s '%s'", depth, "", role ? role : "?", name ? name : "");
    if (r) printf(" %d,%d %dx%d", r->x, r->y, r->width, r->height);
    // A nameless element's own text (a status line, say), on one line.
    AtspiText* text = (!name || !*name) ? atspi_accessible_get_text_iface(node) : NULL;
    if (text) {
      gchar* content = atspi_text_get_text(text, 0, -1, NULL);
      if (content && *content) {
        for (gchar* c = content; *c; c++) if (*c == '\n') *c = ' ';
        printf(" text '%s'", content);
      }
      g_free(content);
      g_object_unref(text);
    }
    if (expanded) printf(" (expanded)");
    printf("%s%s%s\n", showing ? "" : " (hidden)", enabled ? "" : " (disabled)", focused ? " (focused)" : "");
  } else if (role && name && r && showing && (enabled || !need_enabled) && (focused || !need_focused) && r->width > 0 && r->height > 0 &&
             strcmp(role, want_role) == 0 && name_matches(name)) {
    printf("%d %d %d %d\n", r->x, r->y, r->width, r->height);
    found = 1;
  }
  g_free(r);
  if (comp) g_object_unref(comp);
  g_free(name);
  g_free(role);
  int count = found ? 0 : atspi_accessible_get_child_count(node, NULL);
  for (int i = 0; i < count && !found; i++) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
    if (!child) continue;
    found = walk(child, depth + 1);
    g_object_unref(child);
  }
  return found;
}

// The program's application on the bus, or NULL.
static AtspiAccessible* find_app(long pid) {
  AtspiAccessible* found = NULL;
  for (int d = 0; d < atspi_get_desktop_count() && !found; d++) {
    AtspiAccessible* desktop = atspi_get_desktop(d);
    int apps = atspi_accessible_get_child_count(desktop, NULL);
    for (int i = 0; i < apps && !found; i++) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
      if (!app) continue;
      if ((long)atspi_accessible_get_process_id(app, NULL) == pid) found = app;
      else g_object_unref(app);
    }
    g_object_unref(desktop);
  }
  return found;
}

// ---- listening to events ----
static long listen_pid;

static void one_line(char* s) {
  for (char* c = s; c && *c; c++) if (*c == '\n' || *c == '|') *c = ' ';
}

// The parent of a process, or 0 once it has ended.
static long parent_of(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses; the last ')' ends it.
  const char* close = strrchr(buf, ')');
  long ppid = 0;
  return close && sscanf(close + 1, " %*c %ld", &ppid) == 1 ? ppid : 0;
}

// Whether the process behind the connection an event came from is the program or a process it
// started (its web process). The sender is asked of the bus, not of the program: a program busy
// at that moment cannot make its own event look like another's.
static int from_program(long pid) { return pid > 0 && (pid == listen_pid || parent_of(pid) == listen_pid); }

// Every element of the program, asked for once: the web engine reports an element added only
// under an element a reader on the bus has already been handed.
static void read_all(AtspiAccessible* node, int depth) {
  if (depth > 80) return;
  int count = atspi_accessible_get_child_count(node, NULL);
  for (int i = 0; i < count; i++) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
    if (!child) continue;
    read_all(child, depth + 1);
    g_object_unref(child);
  }
}

static void on_event(AtspiEvent* ev, void* data) {
  (void)data;
  if (!ev || !ev->source) return;
  long pid = (long)atspi_accessible_get_process_id(ev->source, NULL);
  if (!from_program(pid)) {
    // Another program's event: only its type and sender, for the log of a failed wait (the other
    // program is not asked anything).
    printf("elsewhere:%s|||%d|%d|sent by process %ld\n", ev->type ? ev->type : "", ev->detail1, ev->detail2, pid);
    fflush(stdout);
    return;
  }
  gchar* name = atspi_accessible_get_name(ev->source, NULL);
  gchar* role = atspi_accessible_get_role_name(ev->source, NULL);
  gchar* text = NULL;
  if (G_VALUE_HOLDS_STRING(&ev->any_data)) {
    text = g_value_dup_string(&ev->any_data);
  } else if (G_VALUE_HOLDS_OBJECT(&ev->any_data) && ATSPI_IS_ACCESSIBLE(g_value_get_object(&ev->any_data))) {
    // An element added (or removed): its name, else its own text.
    AtspiAccessible* child = ATSPI_ACCESSIBLE(g_value_get_object(&ev->any_data));
    text = atspi_accessible_get_name(child, NULL);
    if (!text || !*text) {
      g_free(text);
      text = NULL;
      AtspiText* iface = atspi_accessible_get_text_iface(child);
      if (iface) {
        text = atspi_text_get_text(iface, 0, -1, NULL);
        g_object_unref(iface);
      }
    }
  }
  one_line(name);
  one_line(text);
  printf("%s|%s|%s|%d|%d|%s\n", ev->type ? ev->type : "", role ? role : "", name ? name : "", ev->detail1, ev->detail2, text ? text : "");
  fflush(stdout);
  g_free(text);
  g_free(name);
  g_free(role);
}

static gboolean stop_listening(gpointer data) {
  (void)data;
  atspi_event_quit();
  return G_SOURCE_REMOVE;
}

static int listen_events(long pid, int seconds) {
  listen_pid = pid;
  AtspiEventListener* listener = atspi_event_listener_new(on_event, NULL, NULL);
  const char* types[] = { "object:", "window:", "focus:" };
  for (size_t i = 0; i < sizeof types / sizeof *types; i++) {
    GError* err = NULL;
    if (!atspi_event_listener_register(listener, types[i], &err)) {
      fprintf(stderr, "a11y-find: cannot listen to %s: %s\n", types[i], err ? err->message : "?");
      if (err) g_error_free(err);
      return 2;
    }
  }
  AtspiAccessible* app = find_app(pid);
  if (app) {
    read_all(app, 0);
    g_object_unref(app);
  }
  printf("ready\n");
  fflush(stdout);
  g_timeout_add_seconds((guint)seconds, stop_listening, NULL);
  atspi_event_main();
  g_object_unref(listener);
  return 0;
}

int main(int argc, char** argv) {
  int events_for = 0;
  if (argc == 3 && strcmp(argv[2], "--dump") == 0) {
    dump = 1;
  } else if (argc == 4 && strcmp(argv[2], "--events") == 0 && atoi(argv[3]) > 0) {
    events_for = atoi(argv[3]);
  } else if (argc == 4 || (argc == 5 && (strcmp(argv[4], "--enabled") == 0 || strcmp(argv[4], "--focused") == 0))) {
    want_role = argv[2];
    want_name = argv[3];
    need_enabled = argc == 5 && strcmp(argv[4], "--enabled") == 0;
    need_focused = argc == 5 && strcmp(argv[4], "--focused") == 0;
  } else {
    fprintf(stderr, "usage: a11y-find PID ROLE NAME [--enabled | --focused] | a11y-find PID --dump | a11y-find PID --events SECONDS\n");
    return 2;
  }
  char* end = NULL;
  long pid = strtol(argv[1], &end, 10);
  if (!end || *end || pid <= 0) {
    fprintf(stderr, "a11y-find: not a process id: %s\n", argv[1]);
    return 2;
  }
  if (atspi_init() > 1) {
    fprintf(stderr, "a11y-find: no accessibility bus\n");
    return 2;
  }
  // On a busy machine the program may take seconds to answer a question about its elements:
  // wait for the answer (the library's own limit is under a second) rather than read the element
  // as gone.
  atspi_set_timeout(10000, 20000);
  if (events_for) return listen_events(pid, events_for);
  AtspiAccessible* app = find_app(pid);
  if (!app) return 1;
  int found = walk(app, 0) || dump;
  g_object_unref(app);
  return found ? 0 : 1;
}
