// The page bridge answers only the application's own page in the top frame. Frames inside the
// page load only the application's own page files (a server on the loopback, data: and srcdoc
// documents are refused), and even the application's own page in a frame gets neither the
// bridge object nor answers on the message channel. A message the host refuses for its size or
// depth is answered with the reason, not a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/shell_probe.hpp"
#include "support/xsession.hpp"

using namespace corvane;
using namespace corvane::test;
using nlohmann::json;

namespace {

// What each frame tries: its own bridge object, and the message channel directly, once as a
// bridge script without the key would post and once with a made-up key in front. The outcome
// goes to the top page, which reports it.
const char* kFrameScript = R"JS(
(async (name) => {
  const out = { shell: typeof window.__SHELL__ };
  const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  const msg = JSON.stringify({ kind: 'cmd', cmd: 'device_info', args: {} });
  for (const [label, text] of [['plain', msg], ['guessedKey', '0'.repeat(64) + msg]]) {
    if (!ch) { out[label] = 'no channel'; continue; }
    try { out[label] = String(await ch.postMessage(text)); } catch (e) { out[label] = 'rejected: ' + e; }
  }
  window.parent.postMessage({ frame: name, out }, '*');
})
)JS";

std::string frame_document(const std::string& name) {
    return "<!doctype html><html><body><script>" + std::string(kFrameScript) + "('" + name + "');</script></body></html>";
}

// A web server on the loopback that answers every request with one document (a frame's,
// unless told otherwise).
class FrameServer {
public:
    explicit FrameServer(std::string body = frame_document("http")) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback server");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FrameServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        const std::string& body = body_;
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            if (send(c, response.data(), response.size(), MSG_NOSIGNAL) < 0) {
                // the frame went away: nothing to do
            }
            close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A JavaScript string literal that may stand inside a script element.
std::string js_string(const std::string& s) {
    std::string out = json(s).dump();
    for (size_t at = 0; (at = out.find("</", at)) != std::string::npos; at += 3) out.replace(at, 2, "<\\/");
    return out;
}

// The top page: the frames first, then its own calls through the bridge. Frames of anything
// but the application's own page are not loaded at all (the probe prints "FAILED <address>"
// for a refused document; an inline srcdoc document is refused before anything loads); the
// application's own page does load in a frame, after the others, and reports what it got.
std::string top_page(int port) {
    const std::string frame_script = kFrameScript;
    return R"HTML(<!doctype html><html><body><script>
if (window.top !== window) {
  ()HTML" + frame_script + R"HTML()(new URLSearchParams(location.search).get('frame'));
} else (async () => {
  // One title per report (titles are short-lived), one after another.
  let shown = Promise.resolve();
  const report = (name, outcome) => (shown = shown.then(() => new Promise((done) => {
    document.title = 'R ' + encodeURIComponent(JSON.stringify([name, outcome]));
    setTimeout(done, 30);
  })));
  const arrived = new Set();
  let ownArrived;
  const own = new Promise((done) => { ownArrived = done; });
  window.addEventListener('message', (e) => {
    if (!e.data || typeof e.data.frame !== 'string' || arrived.has(e.data.frame)) return;
    arrived.add(e.data.frame);
    report('frame ' + e.data.frame, e.data.out);
    if (e.data.frame === 'own') ownArrived();
  });
  const add = (attrs) => {
    const f = document.createElement('iframe');
    for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
    document.body.appendChild(f);
    return f;
  };
  add({ src: 'http://127.0.0.1:)HTML" + std::to_string(port) + R"HTML(/frame' });
  add({ src: 'data:text/html,)HTML" + percent_encode(frame_document("data")) + R"HTML(' });
  add({ sandbox: 'allow-scripts', srcdoc: )HTML" + js_string(frame_document("sandboxed")) + R"HTML( });
  const inline = add({ srcdoc: )HTML" + js_string(frame_document("srcdoc")) + R"HTML( });
  add({ src: 'index.html?frame=own' });
  await own;
  // Decided before the later frame's load: the inline document never replaced the empty one.
  report('srcdocAddress', inline.contentDocument ? inline.contentDocument.URL : 'none');

  const S = window.__SHELL__;
  const attempt = async (name, f) => {
    let outcome;
    try { outcome = { ok: await f() }; } catch (e) { outcome = { error: String(e) }; }
    await report(name, outcome);
  };
  await attempt('top', () => S.invoke('device_info'));
  // The message channel straight from the top frame: without the bridge's key, refused too.
  await attempt('topWithoutKey', () => window.webkit.messageHandlers.corvane.postMessage(
    JSON.stringify({ kind: 'cmd', cmd: 'device_info', args: {} })));
  // As deep as the engine's own JSON writer goes (it has a limit of its own, which depends on
  // the stack it has), far beyond what the host takes.
  let deep = [];
  let depth = 0;
  for (const target of [60000, 40000, 30000, 20000, 15000, 10000]) {
    while (depth < target) { deep = [deep]; depth++; }
    try { JSON.stringify(deep); break; } catch (e) { deep = []; depth = 0; }
  }
  await report('depth', depth);
  await attempt('deep', () => S.invoke('device_info', { deep }));
  await attempt('deepEvent', () => S.event.emit('probe', deep));
  deep = null;
  let wide = 'x'.repeat(17 * 1024 * 1024);
  await attempt('long', () => S.invoke('device_info', { wide }));
  wide = null;
  // Deeper still, as text straight on the channel, as any frame could send it.
  const raw = '{"kind":"cmd","cmd":"device_info","args":{"x":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';
  await attempt('deepRaw', () => window.webkit.messageHandlers.corvane.postMessage(raw));
  await attempt('after', () => S.invoke('device_info'));
  await shown;
  document.title = 'DONE';
})();
</script></body></html>)HTML";
}

}  // namespace

TEST(ShellFrames, OnlyTheOwnPageInTheTopFrameIsServedAndBadMessagesAreRefused) {
    TempDir dir{"corvane-frames"};
    ScopedDataHome home;
    XSession x{XSession::Options{1280, 800, true}};
    FrameServer server;
    const auto page = dir.path() / "page.html";
    std::ofstream(page) << top_page(server.port());
    Process p({probe_exe(), page.string()});
    if (p.wait_line("TITLE DONE", kPatienceMs).empty()) {
        std::string seen;
        for (const std::string& line : p.lines()) seen += percent_decode(line) + "\n";
        FAIL() << "the page never finished; it showed:\n" << seen;
    }
    json r = json::object();
    for (const std::string& line : p.lines()) {
        if (line.rfind("TITLE R ", 0) != 0) continue;
        json pair = json::parse(percent_decode(line.substr(8)));
        r[pair[0].get<std::string>()] = pair[1];
    }

    const std::string refused = R"({"error":"the bridge serves only the application's own page"})";
    // The application's own page in a frame: no bridge object, and the channel answers nothing.
    const json& own = r["frame own"];
    ASSERT_TRUE(own.is_object()) << r.dump();
    EXPECT_EQ(own["shell"], "undefined");
    EXPECT_EQ(own["plain"], refused);
    EXPECT_EQ(own["guessedKey"], refused);
    // Every other frame's document was refused: it never ran.
    for (const char* frame : {"http", "data", "sandboxed", "srcdoc"})
        EXPECT_FALSE(r.contains("frame " + std::string(frame))) << frame << " ran: " << r.value("frame " + std::string(frame), json()).dump();
    EXPECT_EQ(r["srcdocAddress"], "about:blank");
    for (const std::string& address : {"http://127.0.0.1:" + std::to_string(server.port()) + "/frame", std::string("data:text/html,")}) {
        const std::string line = "FAILED " + address;
        bool seen = false;
        for (const std::string& l : p.lines()) seen = seen || l.rfind(line, 0) == 0;
        if (!seen) seen = !p.wait_line(line, kPatienceMs).empty();
        EXPECT_TRUE(seen) << "no refused load of " << address;
    }

    EXPECT_EQ(r["top"]["ok"]["os"], "linux") << r["top"].dump();
    EXPECT_EQ(r["topWithoutKey"]["ok"], refused);
    EXPECT_GE(r["depth"].get<int>(), 10000);
    const std::string deep = r["deep"].value("error", "");
    EXPECT_EQ(deep.rfind("request nested too deeply", 0), 0u) << r["deep"].dump();
    const std::string deep_event = r["deepEvent"].value("error", "");
    EXPECT_EQ(deep_event.rfind("request nested too deeply", 0), 0u) << r["deepEvent"].dump();
    const std::string long_text = r["long"].value("error", "");
    EXPECT_EQ(long_text.rfind("request too large", 0), 0u) << r["long"].dump();
    EXPECT_EQ(r["deepRaw"]["ok"], refused);
    EXPECT_EQ(r["after"]["ok"]["os"], "linux") << "the host still serves: " << r["after"].dump();
}

// The window may come to show a page from elsewhere as its top document: none of the shell's
// scripts is put into it (no bridge, hence no key), while the application's own page has them.
TEST(ShellFrames, AForeignTopLevelPageGetsNoShellScripts) {
    TempDir dir{"corvane-frames"};
    ScopedDataHome home;
    XSession x{XSession::Options{1280, 800, true}};
    const std::string report = R"JS((() => {
      const S = window.__SHELL__;
      return [typeof S, typeof (S && S.opener), typeof (S && S.updater)].join('-');
    })())JS";
    FrameServer server("<!doctype html><html><body><script>document.title = 'FOREIGN ' + (" + report +
                       ");</script></body></html>");
    const auto page = dir.path() / "page.html";
    std::ofstream(page) << "<!doctype html><html><body><script>document.title = 'OWN ' + (" + report +
                               "); setTimeout(() => { location.href = 'http://127.0.0.1:" +
                               std::to_string(server.port()) + "/elsewhere'; }, 50);</script></body></html>";
    Process p({probe_exe(), page.string()});
    EXPECT_EQ(p.wait_line("TITLE OWN", kPatienceMs), "TITLE OWN object-object-object");
    EXPECT_EQ(p.wait_line("TITLE FOREIGN", kPatienceMs), "TITLE FOREIGN undefined-undefined-undefined");
}
