/*
 * Builds the reader window's initialization script by joining three parts in order: the page marks
 * with the platform filled in, the splash script, and the launch mark with the launch time filled
 * in. The splash part runs itself and draws only on an empty first about: page. It also leaves
 * window.__vemoSay behind, so the page can redraw the status once it knows which version is being
 * installed.
 */
#include "main/init_script.hpp"

#include "base/text.hpp"

namespace vemo::shell {

namespace {

// subst replaces the single {} with the platform name; the background colour and dark colour
// scheme are set on every page the script runs in.
constexpr std::string_view kPageMarks =
    "document.documentElement.dataset.platform = '{}';"
    "document.documentElement.style.backgroundColor = '#2A221B';"
    "document.documentElement.style.colorScheme = 'dark';";

// The launch text is placed inside single quotes with no escaping, so it must be plain decimal
// digits.
constexpr std::string_view kLaunchMark = "document.documentElement.dataset.launched = '{}';";

// The isolates (U+2068, U+2069) keep the version's own direction inside either line.
constexpr std::string_view kSplash = R"JS((function () {
  function say() {
    var status = document.getElementById('vemo-opening');
    if (!status) return;
    var installing = window.__vemoInstalling;
    var version = installing === undefined || installing === null ? '' : String(installing);
    status.textContent = '';
    if (version === '') {
      status.textContent = 'opening…';
      return;
    }
    var test = /^(\d+\.\d+\.\d+)-test\.(\d+)$/.exec(version);
    var english = test ? test[1] + ', test build ' + test[2] : version;
    var arabic = test ? test[1] + '، نسخة تجريبية ' + test[2] : version;
    var lines = [
      ['en', 'ltr', 'Putting Vemo One \u2068' + english + '\u2069 in place…'],
      ['ar', 'rtl', 'جارٍ تثبيت Vemo One \u2068' + arabic + '\u2069…']
    ];
    lines.forEach(function (line) {
      var div = document.createElement('div');
      div.lang = line[0];
      div.dir = line[1];
      div.textContent = line[2];
      status.appendChild(div);
    });
  }
  window.__vemoSay = say;
  // Only at the window's own start: the first page of its history, still empty. A later
  // about: page (the page of a failed load, a page's own about:blank) keeps what it shows.
  function splash() {
    if (String(location.href).indexOf('about:') !== 0 || !document.body) return;
    if (history.length > 1 || document.body.firstChild) return;
    var body = document.body.style;
    body.margin = '0';
    body.height = '100vh';
    body.display = 'grid';
    body.placeItems = 'center';
    body.fontFamily = '-apple-system, system-ui, sans-serif';
    var box = document.createElement('div');
    box.style.cssText = 'text-align:center;color:#BBAD93';
    var name = document.createElement('div');
    name.style.cssText = 'font-size:15px;letter-spacing:.08em';
    name.textContent = 'VEMO ONE';
    var status = document.createElement('div');
    status.id = 'vemo-opening';
    status.setAttribute('role', 'status');
    status.style.cssText = 'margin-top:10px;font-size:13px;line-height:1.7';
    box.appendChild(name);
    box.appendChild(status);
    document.body.replaceChildren(box);
    say();
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', splash);
  } else {
    splash();
  }
})();)JS";

}  // namespace

// The platform is always "macos". For launched "1234" the script ends with dataset.launched =
// '1234';. In the splash part, __vemoSay shows an installing version "2.3.0-test.4" as "2.3.0,
// test build 4", and a version not matching that pattern verbatim.
std::string reader_init_script(std::string_view launched) {
  return subst(kPageMarks, "macos") + std::string(kSplash) + subst(kLaunchMark, launched);
}

}  // namespace vemo::shell
