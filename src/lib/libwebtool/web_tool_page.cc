// The web tool's built-in page (console, log view, settings) and its icon. The page puts every
// text it receives into the document as text, never as markup, and sends the token of the start
// that served it with every request; "cmd", "config", "update" and "log" go out as POST.
#include <vector>

#include "libpal/env/pl_border.h"
#include "libwebtool/internal/web_tool_int.h"

namespace {

constexpr const char kPage[] = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>$title</title>
<style>
body{margin:0;font:14px sans-serif;background:#f4f4f4}
#tabs{display:flex;background:#333}
#tabs a{color:#ddd;padding:8px 16px;cursor:pointer;text-decoration:none}
#tabs a.on{background:#f4f4f4;color:#000}
.pane{display:none;padding:8px}.pane.on{display:block}
#con,#log{background:#111;color:#ddd;font:13px monospace;height:80vh;overflow:auto;padding:6px;white-space:pre-wrap}
#con input{background:#111;color:#fff;border:0;outline:0;font:13px monospace;width:80%}
.debug{color:#8a8}.info{color:#ddd}.warning{color:#fc6}.error{color:#f66}
#menu{position:fixed;display:none;background:#fff;border:1px solid #999}
#menu div{padding:4px 12px;cursor:pointer}#menu div:hover{background:#ddd}
table{border-collapse:collapse;width:100%}td{border:1px solid #ccc;padding:4px}
.ok{color:green}.bad{color:red}
</style></head><body>
<div id="tabs"><a data-p="pconsole">Console</a><a data-p="plog">Log View</a><a data-p="psetting">Settings</a></div>
<div id="pconsole" class="pane"><div id="con"></div></div>
<div id="plog" class="pane"><div id="log"></div></div>
<div id="psetting" class="pane"><table id="conf"></table></div>
<div id="menu"><div data-m="scroll">Scroll</div><div data-m="pause">Pause</div><div data-m="clear">Clear</div></div>
<input type="hidden" id="token" value="$token_value"><input type="hidden" id="psa" value="$sh_psa">
<script>
"use strict";
const PS = document.getElementById("psa").value;
const TOKEN = document.getElementById("token").value;
function q(p) {
  const u = new URLSearchParams(p);
  u.set("token", TOKEN);
  u.set("v", Math.random().toString().slice(2));
  return u.toString().replace(/\+/g, "%20");
}
function req(route, p, post, ms) {
  const c = new AbortController();
  if (ms) setTimeout(() => c.abort(), ms);
  // Built on the origin: a page opened with credentials in its address would make every
  // relative request carry them, which fetch refuses.
  const url = new URL(route, location.origin + location.pathname);
  url.search = q(p);
  return fetch(url.href, {method: post ? "POST" : "GET", signal: c.signal,
                          cache: "no-store", credentials: "same-origin"});
}
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
let logTimer = null, paused = false, page = "";
function show(p) {
  page = p;
  for (const a of document.querySelectorAll("#tabs a")) a.classList.toggle("on", a.dataset.p === p);
  for (const d of document.querySelectorAll(".pane")) d.classList.toggle("on", d.id === p);
  if (p === "plog" && logTimer === null) pollLog();
  if (p === "pconsole") focusInput();
  // Relative: a page opened with credentials in its address may not put a full address of its
  // own origin into the history.
  const s = new URLSearchParams(location.search);
  s.set("dp", p);
  history.replaceState(null, "", "?" + s.toString());
}
for (const a of document.querySelectorAll("#tabs a")) a.onclick = () => show(a.dataset.p);

const con = document.getElementById("con");
let input = null;
function focusInput() { if (input) input.focus(); }
function prompt() {
  const line = el("div");
  line.appendChild(el("span", PS + " "));
  input = el("input");
  line.appendChild(input);
  con.appendChild(line);
  input.onkeydown = ev => { if (ev.key === "Enter") run(input); };
  con.scrollTop = con.scrollHeight;
  focusInput();
}
function run(box) {
  const text = box.value.trim();
  const shown = el("span", box.value);
  box.replaceWith(shown);
  input = null;
  if (text === "") return prompt();
  if (text === "clear") { con.textContent = ""; return prompt(); }
  req("cmd", {command: text}, true, 10000).then(r => {
    if (!r.ok) throw r.status;
    return r.text();
  }).then(body => {
    if (body) for (const item of JSON.parse(body))
      for (const l of String(item.resp).split("\n")) con.appendChild(el("div", l));
    prompt();
  }).catch(e => { con.appendChild(el("div", "cmd network error:" + e)); prompt(); });
}
con.onclick = focusInput;

const log = document.getElementById("log"), menu = document.getElementById("menu");
function pollLog() {
  if (page !== "plog") { logTimer = null; return; }
  logTimer = 1;
  req("log", {}, true, 0).then(r => r.ok ? r.json() : []).then(items => {
    for (const it of items) log.appendChild(el("div", it.log, String(it.level)));
    while (log.childNodes.length > 1000) log.removeChild(log.firstChild);
    if (!paused) log.scrollTop = log.scrollHeight;
  }).catch(() => {}).finally(() => { logTimer = setTimeout(pollLog, 1200); });
}
log.oncontextmenu = ev => {
  ev.preventDefault();
  menu.style.left = ev.clientX + "px";
  menu.style.top = ev.clientY + "px";
  menu.style.display = "block";
};
document.onclick = () => { menu.style.display = "none"; };
for (const m of menu.children) m.onclick = () => {
  if (m.dataset.m === "scroll") { paused = false; log.scrollTop = log.scrollHeight; }
  if (m.dataset.m === "pause") paused = true;
  if (m.dataset.m === "clear") log.textContent = "";
};

function confRow(v) {
  const tr = el("tr");
  tr.appendChild(el("td", v.desc));
  tr.appendChild(el("td", v.name));
  const cell = el("td", v.value);
  const note = el("span");
  tr.appendChild(cell);
  const act = el("td");
  act.appendChild(note);
  tr.appendChild(act);
  cell.ondblclick = () => {
    let box;
    if (v.type === "enum") {
      box = el("select");
      for (const w of String(v.range).split("/")) {
        const o = el("option", w);
        o.value = w;
        box.appendChild(o);
      }
    } else {
      box = el("input");
    }
    box.value = v.value;
    cell.textContent = "";
    cell.appendChild(box);
    const save = el("button", "Save");
    box.oninput = box.onchange = () => { if (!save.parentNode) act.appendChild(save); };
    save.onclick = () => {
      req("update", {name: v.name, value: box.value}, true, 10000).then(r => r.json()).then(a => {
        if (a.success) {
          v.value = box.value;
          cell.textContent = v.value;
          save.remove();
          note.textContent = "\u2714";
          note.className = "ok";
          setTimeout(() => { note.textContent = ""; }, 3000);
        } else {
          note.textContent = "Configuration update failed\uff1a" + a.msg;
          note.className = "bad";
        }
      }).catch(e => { note.textContent = "Configuration update failed\uff1a" + e; note.className = "bad"; });
    };
  };
  return tr;
}
req("config", {}, true, 10000).then(r => r.json()).then(vars => {
  const t = document.getElementById("conf");
  for (const v of vars) t.appendChild(confRow(v));
}).catch(() => {});

prompt();
const dp = new URLSearchParams(location.search).get("dp");
show(["pconsole", "plog", "psetting"].includes(dp) ? dp : "pconsole");
</script></body></html>
)PAGE";

std::vector<uint8_t> make_icon() {
  constexpr int kSide = 16;
  constexpr int kPixels = kSide * kSide * 4;
  constexpr int kMask = kSide * 4;  // rows of 32 bits
  constexpr int kImage = 40 + kPixels + kMask;
  std::vector<uint8_t> b;
  auto u16 = [&](unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](unsigned v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  // Directory: reserved, type 1 (icon), one image.
  u16(0);
  u16(1);
  u16(1);
  // Entry: width, height, colours, reserved, planes, bits, size, offset.
  b.push_back(kSide);
  b.push_back(kSide);
  b.push_back(0);
  b.push_back(0);
  u16(1);
  u16(32);
  u32(kImage);
  u32(6 + 16);
  // Bitmap header; the height counts the colour rows and the mask rows.
  u32(40);
  u32(kSide);
  u32(kSide * 2);
  u16(1);
  u16(32);
  u32(0);
  u32(kPixels + kMask);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  // Rows bottom-up, BGRA: a dark square with a green frame and a bar.
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      bool frame = x == 0 || y == 0 || x == kSide - 1 || y == kSide - 1;
      bool bar = y >= 6 && y <= 8 && x >= 3 && x <= 12;
      uint8_t g = frame || bar ? 0xc0 : 0x30;
      b.push_back(0x30);
      b.push_back(g);
      b.push_back(0x30);
      b.push_back(0xff);
    }
  }
  b.insert(b.end(), kMask, 0);
  return b;
}

}  // namespace

const char* web_tool_page() { return kPage; }

const uint8_t* web_tool_icon(size_t* len) {
  // Made at the first call and kept; a call that finds no memory for it answers no bytes, and a
  // later call makes it again.
  const std::vector<uint8_t>* icon = pl_border<const std::vector<uint8_t>*>(nullptr, [] {
    static const std::vector<uint8_t>* made = new std::vector<uint8_t>(make_icon());
    return made;
  });
  static const uint8_t none = 0;
  *len = icon != nullptr ? icon->size() : 0;
  return icon != nullptr ? icon->data() : &none;
}
