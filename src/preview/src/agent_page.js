// The browser agent's half inside every preview page: window.__kestrafinAgent with
// run(op, args) and poll(id), each answering the JSON text of {"ok": value} or
// {"error": {"code", "message"}}. From the moment it runs it records the page's console
// messages, uncaught errors and network requests, notices real user input, describes the
// page as indented text with element refs, and acts on elements for the agent. It runs in
// the page's own world (it must see the page's console, fetch and XHR); everything it
// hands back is read by the native side as page input.
(function () {
  "use strict";
  if (window.__kestrafinAgent) return;

  var MAX_LOG = 500;
  var VALUE_LIMIT = 30 * 1024;
  var CONSOLE_TEXT_LIMIT = 2000;
  var SNAPSHOT_LIMIT = 30 * 1024;
  var MARK_ID = "__kestrafin-agent-mark";
  // The refusals the application's own shell plugins log when they script a preview page.
  var REFUSAL = 'not allowed on window "main", webview "preview-';
  var CUT_LINE = "- (snapshot cut at 30 KB: call browser_snapshot with a ref for one part)";

  // Natives taken before the page's own scripts can replace them.
  var globalEval = window.eval;
  var stringify = JSON.stringify;
  var parseJson = JSON.parse;
  var setTimer = window.setTimeout.bind(window);
  var clearTimer = window.clearTimeout.bind(window);
  var hasOwn = Object.prototype.hasOwnProperty;
  var toTag = Object.prototype.toString;

  function Stale(message) {
    this.name = "Stale";
    this.message = message;
  }

  // ---- text helpers ----------------------------------------------------------------

  // The first `n` UTF-16 units, one less when the cut would split a surrogate pair (half
  // a character makes the answer unreadable JSON).
  function cut(text, n) {
    if (text.length <= n) return text;
    var end = n;
    var c = text.charCodeAt(end - 1);
    if (end > 0 && c >= 0xd800 && c <= 0xdbff) end -= 1;
    return text.slice(0, end);
  }

  function isError(v) {
    return v instanceof Error || toTag.call(v) === "[object Error]";
  }

  function plain(v) {
    try {
      return String(v);
    } catch (e) {
      return toTag.call(v);
    }
  }

  // A string as it is; an Error as "name: message"; anything else as its JSON text, or
  // its string form when it has none or serialising throws.
  function format(v) {
    if (typeof v === "string") return v;
    if (v !== null && typeof v === "object" && isError(v)) return v.name + ": " + v.message;
    try {
      var text = stringify(v);
      return text === undefined ? plain(v) : text;
    } catch (e) {
      return plain(v);
    }
  }

  // A lone surrogate comes out of JSON.stringify as a \udXXX escape, which no strict
  // JSON reader takes; it becomes U+FFFD so the answer stays readable.
  function answerText(obj) {
    return stringify(obj).replace(/(\\+)u(d[89a-f][0-9a-f]{2})/gi, function (all, slashes) {
      return slashes.length % 2 === 1 ? slashes.slice(1) + "\ufffd" : all;
    });
  }

  function clean(text, limit) {
    if (limit === undefined) limit = 80;
    var t = String(text == null ? "" : text).replace(/\s+/g, " ").trim();
    if (t.length > limit) t = cut(t, limit - 1) + "\u2026";
    return t;
  }

  function textOf(el) {
    return clean(el.innerText !== undefined ? el.innerText : el.textContent);
  }

  // ---- recording ---------------------------------------------------------------------

  var logs = { console: [], network: [] };
  var logSeq = 0;
  var readUpTo = { console: 0, network: 0 };
  var errorsSeenUpTo = 0;
  var userActed = false;

  function record(list, entry) {
    if (typeof entry.text === "string") {
      if (entry.text.indexOf(REFUSAL) !== -1) return;
      entry.text = cut(entry.text, CONSOLE_TEXT_LIMIT);
    }
    entry.seq = ++logSeq;
    entry.t = Date.now();
    var l = logs[list];
    l.push(entry);
    if (l.length > MAX_LOG) l.shift();
  }

  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var original = console[level];
    if (typeof original !== "function") return;
    console[level] = function () {
      try {
        var parts = [];
        for (var i = 0; i < arguments.length; i++) parts.push(format(arguments[i]));
        record("console", { level: level, text: parts.join(" ") });
      } catch (e) {}
      return original.apply(this, arguments);
    };
  });

  window.addEventListener("error", function (e) {
    try {
      var t = e.target;
      if (t && t !== window && t.nodeType === 1 && (t.src || t.href)) {
        record("network", {
          method: "GET", url: String(t.src || t.href), status: 0, failed: true,
          error: t.tagName.toLowerCase() + " failed to load"
        });
        return;
      }
      var text = "Uncaught " + (e.message || "error");
      if (e.filename) text += " (" + e.filename + ":" + e.lineno + ")";
      record("console", { level: "error", text: text });
    } catch (x) {}
  }, true);

  window.addEventListener("unhandledrejection", function (e) {
    try {
      record("console", { level: "error", text: "Unhandled rejection: " + format(e.reason) });
    } catch (x) {}
  });

  if (typeof window.fetch === "function") {
    var originalFetch = window.fetch;
    window.fetch = function (input, init) {
      var method = "GET";
      var url = "";
      try {
        if (init && init.method) method = String(init.method).toUpperCase();
        else if (input && typeof input === "object" && input.method) method = String(input.method);
        url = input && typeof input === "object" && input.url ? String(input.url) : String(input);
      } catch (e) {}
      var promise = originalFetch.apply(this, arguments);
      try {
        promise.then(function (response) {
          record("network", { method: method, url: url, status: response.status, failed: !response.ok });
        }, function (err) {
          record("network", { method: method, url: url, status: 0, failed: true, error: plain(err) });
        });
      } catch (e) {}
      return promise;
    };
  }

  if (window.XMLHttpRequest && window.XMLHttpRequest.prototype) {
    var xhrProto = window.XMLHttpRequest.prototype;
    var originalOpen = xhrProto.open;
    var originalSend = xhrProto.send;
    xhrProto.open = function (method, url) {
      try {
        this.__kestrafin = { method: String(method).toUpperCase(), url: String(url) };
      } catch (e) {}
      return originalOpen.apply(this, arguments);
    };
    xhrProto.send = function () {
      try {
        var xhr = this;
        var info = xhr.__kestrafin || {};
        xhr.addEventListener("loadend", function () {
          record("network", {
            method: info.method, url: info.url, status: xhr.status,
            failed: xhr.status === 0 || xhr.status >= 400
          });
        });
      } catch (e) {}
      return originalSend.apply(this, arguments);
    };
  }

  function noticeUser(e) {
    if (e.isTrusted) userActed = true;
  }
  window.addEventListener("pointerdown", noticeUser, true);
  window.addEventListener("keydown", noticeUser, true);

  // ---- roles, names and the snapshot text --------------------------------------------

  function set(words) {
    var out = {};
    words.split(" ").forEach(function (w) { out[w] = true; });
    return out;
  }

  var INPUT_ROLES = {
    button: "button", submit: "button", reset: "button", image: "button", color: "button", file: "button",
    checkbox: "checkbox", radio: "radio", range: "slider", number: "spinbutton", search: "searchbox"
  };
  var TAG_ROLES = {
    button: "button", textarea: "textbox", img: "img", nav: "navigation", main: "main", header: "banner",
    footer: "contentinfo", aside: "complementary", form: "form", ul: "list", ol: "list", li: "listitem",
    table: "table", tr: "row", td: "cell", th: "columnheader", dialog: "dialog", summary: "button",
    option: "option", iframe: "iframe", h1: "heading", h2: "heading", h3: "heading", h4: "heading",
    h5: "heading", h6: "heading", p: "paragraph", label: "label", fieldset: "group", progress: "progressbar",
    hr: "separator"
  };
  var INTERACTIVE = set("button link textbox searchbox checkbox radio combobox listbox option slider " +
    "spinbutton switch tab menuitem menuitemcheckbox menuitemradio treeitem");
  var FROM_CONTENT = set("button link heading option cell columnheader tab menuitem treeitem listitem label " +
    "paragraph switch checkbox radio");
  var LEAVES = set("button link textbox searchbox combobox listbox option img heading checkbox radio");
  var SKIPPED = set("script style noscript template head meta link");
  var NO_VALUE_TYPES = set("checkbox radio submit button reset image file");

  function tagOf(el) {
    return (el.localName || el.tagName || "").toLowerCase();
  }

  function roleOf(el) {
    var attr = el.getAttribute("role");
    if (attr) {
      var first = attr.trim().split(/\s+/)[0];
      if (first) return first;
    }
    var tag = tagOf(el);
    if (tag === "a") return el.hasAttribute("href") ? "link" : "";
    if (tag === "input") {
      var type = String(el.type || "text").toLowerCase();
      if (type === "hidden") return "";
      return hasOwn.call(INPUT_ROLES, type) ? INPUT_ROLES[type] : "textbox";
    }
    if (tag === "select") return el.multiple || el.size > 1 ? "listbox" : "combobox";
    if (tag === "section" && (el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby"))) return "region";
    if (el.isContentEditable && el.hasAttribute("contenteditable")) return "textbox";
    if (hasOwn.call(TAG_ROLES, tag)) return TAG_ROLES[tag];
    return "";
  }

  function nameOf(el, role) {
    var doc = el.ownerDocument;
    var ids = el.getAttribute("aria-labelledby");
    if (ids) {
      var parts = [];
      ids.trim().split(/\s+/).forEach(function (id) {
        var target = id ? doc.getElementById(id) : null;
        if (target) parts.push(textOf(target));
      });
      var joined = clean(parts.join(" "));
      if (joined) return joined;
    }
    var label = clean(el.getAttribute("aria-label"));
    if (label) return label;
    var tag = tagOf(el);
    if (tag === "input" || tag === "textarea" || tag === "select") {
      if (el.id) {
        var forLabel = null;
        try {
          forLabel = doc.querySelector('label[for="' + CSS.escape(el.id) + '"]');
        } catch (e) {}
        if (forLabel) {
          var forText = textOf(forLabel);
          if (forText) return forText;
        }
      }
      var around = el.closest("label");
      if (around) {
        var aroundText = textOf(around);
        if (aroundText) return aroundText;
      }
      var type = String(el.type || "").toLowerCase();
      if (tag === "input" && (type === "submit" || type === "button" || type === "reset")) {
        var value = clean(el.value);
        if (value) return value;
      }
      var placeholder = clean(el.getAttribute("placeholder"));
      if (placeholder) return placeholder;
    }
    if (typeof el.alt === "string") {
      var alt = clean(el.alt);
      if (alt) return alt;
    }
    if (typeof el.title === "string") {
      var title = clean(el.title);
      if (title) return title;
    }
    if (FROM_CONTENT[role]) return textOf(el);
    return "";
  }

  function hidden(el) {
    if (el.getAttribute("aria-hidden") === "true" || el.hidden) return true;
    var view = el.ownerDocument.defaultView || window;
    var style = view.getComputedStyle(el);
    if (style && (style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse"))
      return true;
    if (tagOf(el) !== "option" && el.getClientRects().length === 0) return true;
    return false;
  }

  var refCount = 0;
  var refOf = new WeakMap();
  var currentRefs = new Map();

  function weak(el) {
    return typeof WeakRef === "function" ? new WeakRef(el) : { deref: function () { return el; } };
  }

  function refFor(el) {
    var ref = refOf.get(el);
    if (!ref) {
      ref = "e" + (++refCount);
      refOf.set(el, ref);
    }
    currentRefs.set(ref, weak(el));
    return ref;
  }

  function interactive(el, role) {
    return !!INTERACTIVE[role] || el.isContentEditable || (el.hasAttribute("tabindex") && el.tabIndex >= 0) ||
      el.hasAttribute("onclick");
  }

  function elementLine(el, role, name) {
    var tag = tagOf(el);
    var out = "- " + role;
    if (name) out += " " + stringify(name);
    if (interactive(el, role) || role === "heading" || role === "iframe") out += " [ref=" + refFor(el) + "]";
    if (role === "heading") {
      var digit = /^h([1-6])$/.exec(tag);
      out += " [level=" + (digit ? digit[1] : el.getAttribute("aria-level") || 2) + "]";
    }
    if (el.disabled === true || el.getAttribute("aria-disabled") === "true") out += " [disabled]";
    if (el.checked === true || el.getAttribute("aria-checked") === "true") out += " [checked]";
    var expanded = el.getAttribute("aria-expanded");
    if (expanded) out += " [expanded=" + expanded + "]";
    if (el.getAttribute("aria-selected") === "true" || (tag === "option" && el.selected)) out += " [selected]";
    if (el.required === true) out += " [required]";
    if (el === el.ownerDocument.activeElement) out += " [focused]";
    if (role === "link") {
      var href = el.getAttribute("href");
      if (href && href.toLowerCase().indexOf("javascript:") !== 0) out += " -> " + href;
    }
    if (tag === "input" || tag === "textarea") {
      var type = tag === "textarea" ? "textarea" : String(el.type || "text").toLowerCase();
      if (!NO_VALUE_TYPES[type] && type !== "password") out += ": " + stringify(clean(el.value, 200));
    } else if (tag === "select") {
      var labels = [];
      for (var i = 0; i < el.options.length; i++) {
        var option = el.options[i];
        if (option.selected) labels.push(clean(option.label || option.text, 60));
      }
      out += ": " + stringify(labels.join(", "));
    }
    return out;
  }

  function Walk() {
    this.lines = [];
    this.used = 0;
  }

  function indent(depth) {
    var s = "";
    for (var i = 0; i < depth; i++) s += "  ";
    return s;
  }

  function emitLine(walk, depth, content) {
    var line = indent(depth) + content;
    walk.lines.push(line);
    walk.used += line.length + 1;
  }

  function walkChildren(walk, node, depth) {
    for (var child = node.firstChild; child; child = child.nextSibling) {
      if (walk.used > SNAPSHOT_LIMIT) return;
      walkNode(walk, child, depth);
    }
  }

  function walkNode(walk, node, depth) {
    if (node.nodeType === 3) {
      var parent = node.parentElement;
      if (parent && FROM_CONTENT[roleOf(parent)]) return;
      var text = clean(node.nodeValue, 200);
      if (text) emitLine(walk, depth, "- text: " + stringify(text));
      return;
    }
    if (node.nodeType !== 1) return;
    var el = node;
    var tag = tagOf(el);
    if (SKIPPED[tag] || el.id === MARK_ID || hidden(el)) return;
    var role = roleOf(el);
    if (tag === "iframe") {
      var doc = null;
      try {
        doc = el.contentDocument;
      } catch (e) {}
      if (doc && doc.body) {
        emitLine(walk, depth, elementLine(el, "iframe", nameOf(el, "iframe")));
        walkChildren(walk, doc.body, depth + 1);
      } else {
        emitLine(walk, depth, "- iframe [cross-origin, not inspectable]");
      }
      return;
    }
    if (role) {
      emitLine(walk, depth, elementLine(el, role, nameOf(el, role)));
      var leaf = LEAVES[role] && !((role === "listbox" || role === "combobox") && tag !== "select");
      if (!leaf) walkChildren(walk, el, depth + 1);
      return;
    }
    walkChildren(walk, el, depth);
  }

  function finish(walk) {
    if (walk.used > SNAPSHOT_LIMIT) walk.lines.push(CUT_LINE);
    return walk.lines.join("\n");
  }

  function snapshotPage() {
    currentRefs = new Map();
    var walk = new Walk();
    walk.lines.push("- page " + stringify(document.title) + " " + location.href);
    var root = document.body || document.documentElement;
    if (root) walkChildren(walk, root, 1);
    return finish(walk);
  }

  function snapshotOf(el) {
    currentRefs = new Map();
    var walk = new Walk();
    walkChildren(walk, el, 0);
    return finish(walk);
  }

  function named(args) {
    if (args.ref) {
      var ref = String(args.ref);
      var held = currentRefs.get(ref);
      var el = held && held.deref();
      if (!el || !el.isConnected) throw new Stale("stale ref " + ref + ": take a new browser_snapshot and use its refs");
      return el;
    }
    if (args.selector) {
      var selector = String(args.selector);
      var found;
      try {
        found = document.querySelector(selector);
      } catch (e) {
        throw new Stale("`" + selector + "` isn't a valid CSS selector");
      }
      if (!found) throw new Stale("nothing matches `" + selector + "`");
      return found;
    }
    throw new Stale("name the element with `ref` (from browser_snapshot) or `selector`");
  }

  // ---- acting on elements ------------------------------------------------------------

  function viewOf(el) {
    return (el.ownerDocument && el.ownerDocument.defaultView) || window;
  }

  function centre(el) {
    el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
    var r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }

  function mouse(el, type, point, extra) {
    var view = viewOf(el);
    var init = {
      bubbles: true, cancelable: true, composed: true, clientX: point.x, clientY: point.y, view: view, button: 0
    };
    for (var k in extra) init[k] = extra[k];
    var event;
    if (type.indexOf("pointer") === 0 && typeof view.PointerEvent === "function") {
      init.pointerId = 1;
      init.pointerType = "mouse";
      init.isPrimary = true;
      event = new view.PointerEvent(type, init);
    } else {
      event = new view.MouseEvent(type, init);
    }
    return el.dispatchEvent(event);
  }

  function focusQuietly(el) {
    if (typeof el.focus === "function") el.focus({ preventScroll: true });
  }

  function click(args) {
    var el = named(args);
    var point = centre(el);
    var at = el.ownerDocument.elementFromPoint(point.x, point.y);
    var target = at && (at === el || el.contains(at)) ? at : el;
    mouse(target, "pointerover", point, {});
    mouse(target, "mouseover", point, {});
    var rounds = args.double ? 2 : 1;
    for (var i = 1; i <= rounds; i++) {
      mouse(target, "pointerdown", point, { buttons: 1 });
      mouse(target, "mousedown", point, { buttons: 1, detail: i });
      focusQuietly(el);
      mouse(target, "pointerup", point, {});
      mouse(target, "mouseup", point, { detail: i });
      if (typeof target.click === "function") target.click();
      else mouse(target, "click", point, { detail: i });
    }
    if (args.double) mouse(target, "dblclick", point, { detail: 2 });
    mark(el, point);
    return { done: true };
  }

  function hasValue(el) {
    var tag = tagOf(el);
    return (tag === "input" || tag === "textarea") && typeof el.value === "string";
  }

  // Through the prototype's setter, so frameworks that watch the element's own value
  // property see the change as user input. An element the setter does not belong to is
  // assigned plainly (calling it there would throw).
  function setValue(el, value) {
    var view = viewOf(el);
    var ctor = tagOf(el) === "textarea" ? view.HTMLTextAreaElement : view.HTMLInputElement;
    var desc = ctor ? Object.getOwnPropertyDescriptor(ctor.prototype, "value") : null;
    if (desc && desc.set && el instanceof ctor) desc.set.call(el, value);
    else el.value = value;
  }

  function keyEvent(el, type, key, code) {
    var view = viewOf(el);
    var init = { key: key, bubbles: true, cancelable: true, composed: true };
    if (code !== undefined) init.code = code;
    return el.dispatchEvent(new view.KeyboardEvent(type, init));
  }

  function inputEvent(el, type, inputType, data, cancelable) {
    var view = viewOf(el);
    var init = { bubbles: true, cancelable: !!cancelable, inputType: inputType };
    if (data !== undefined) init.data = data;
    return el.dispatchEvent(new view.InputEvent(type, init));
  }

  function insertText(el, text) {
    if (el.isContentEditable) {
      el.ownerDocument.execCommand("insertText", false, text);
      return;
    }
    var chunks = text.length <= 200 ? Array.from(text) : [text];
    for (var i = 0; i < chunks.length; i++) {
      var chunk = chunks[i];
      keyEvent(el, "keydown", chunk);
      inputEvent(el, "beforeinput", "insertText", chunk, true);
      setValue(el, (el.value == null ? "" : String(el.value)) + chunk);
      inputEvent(el, "input", "insertText", chunk, false);
      keyEvent(el, "keyup", chunk);
    }
  }

  function type(args) {
    var el = named(args);
    var point = centre(el);
    focusQuietly(el);
    var text = args.text == null ? "" : String(args.text);
    if (args.clear !== false) {
      if (el.isContentEditable) {
        el.ownerDocument.execCommand("selectAll");
        el.ownerDocument.execCommand("delete");
      } else if ("value" in el) {
        setValue(el, "");
        inputEvent(el, "input", "deleteContentBackward", undefined, false);
      }
    }
    insertText(el, text);
    el.dispatchEvent(new (viewOf(el).Event)("change", { bubbles: true }));
    mark(el, point);
    if (args.submit) press({ key: "Enter" });
    return { done: true };
  }

  var KEYS = {
    Enter: "Enter", Escape: "Escape", Tab: "Tab", Backspace: "Backspace", Delete: "Delete",
    ArrowDown: "ArrowDown", ArrowUp: "ArrowUp", ArrowLeft: "ArrowLeft", ArrowRight: "ArrowRight",
    Home: "Home", End: "End", PageDown: "PageDown", PageUp: "PageUp", Space: " "
  };
  var TABBABLE = "a[href],button,input,select,textarea,[tabindex],[contenteditable]";

  function focusNext(from) {
    var all = document.querySelectorAll(TABBABLE);
    var list = [];
    for (var i = 0; i < all.length; i++) {
      var e = all[i];
      if (!e.disabled && e.tabIndex >= 0 && !hidden(e)) list.push(e);
    }
    if (!list.length) return;
    var at = list.indexOf(from);
    list[(at + 1) % list.length].focus();
  }

  function press(args) {
    var key = typeof args.key === "string" && hasOwn.call(KEYS, args.key) ? KEYS[args.key]
      : args.key == null ? "" : String(args.key);
    if (!key) throw new Stale("name a key, e.g. Enter");
    var active = document.activeElement;
    var target = !active || active === document.body ? document.body || document.documentElement : active;
    var single = Array.from(key).length === 1;
    var code = single ? "Key" + key.toUpperCase() : key;
    var tag = tagOf(target);
    if (keyEvent(target, "keydown", key, code)) {
      if (key === "Enter" && tag === "input") {
        var form = target.form || target.closest("form");
        if (form) {
          if (typeof form.requestSubmit === "function") form.requestSubmit();
          else form.submit();
        }
      } else if (key === "Enter" && (tag === "button" || tag === "a")) {
        target.click();
      } else if (key === "Tab") {
        focusNext(target);
      } else if (key === "Backspace" && hasValue(target)) {
        var chars = Array.from(target.value);
        chars.pop();
        setValue(target, chars.join(""));
        inputEvent(target, "input", "deleteContentBackward", undefined, false);
      } else if (single && (hasValue(target) || target.isContentEditable)) {
        insertText(target, key);
      }
    }
    keyEvent(target, "keyup", key, code);
    return { done: true };
  }

  function select(args) {
    var el = named(args);
    if (tagOf(el) !== "select") throw new Stale("that element isn't a <select>: click its options instead");
    var values = args.values;
    var wanted = values == null ? [] : Array.isArray(values) ? values.map(String) : [String(values)];
    var hits = [];
    var any = false;
    for (var i = 0; i < el.options.length; i++) {
      var option = el.options[i];
      var hit = wanted.some(function (w) {
        return w === option.value || w === option.label || w === option.text.trim();
      });
      hits.push(hit);
      if (hit) any = true;
    }
    if (!any) throw new Stale("no option matches " + stringify(wanted));
    for (var j = 0; j < el.options.length; j++) {
      if (el.multiple) el.options[j].selected = hits[j];
      else if (hits[j]) el.options[j].selected = true;
    }
    var view = viewOf(el);
    el.dispatchEvent(new view.Event("input", { bubbles: true }));
    el.dispatchEvent(new view.Event("change", { bubbles: true }));
    mark(el, centre(el));
    return { done: true };
  }

  function rect(args) {
    var el = named(args);
    el.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "instant" });
    var r = el.getBoundingClientRect();
    return {
      x: r.left, y: r.top, width: r.width, height: r.height,
      viewport: { width: window.innerWidth, height: window.innerHeight }
    };
  }

  // ---- marks: timers and transitions only, a parked page draws no frames -------------

  var markTimer = null;

  function clearMarks() {
    if (markTimer !== null) clearTimer(markTimer);
    markTimer = null;
    var old = document.getElementById(MARK_ID);
    if (old) old.remove();
    return { done: true };
  }

  function px(n) {
    return n + "px";
  }

  function mark(el, point) {
    clearMarks();
    var box = el.getBoundingClientRect();
    var layer = document.createElement("div");
    layer.id = MARK_ID;
    layer.setAttribute("style", "position:fixed;pointer-events:none;z-index:2147483647;inset:0;" +
      "transition:opacity 300ms ease-out;opacity:1");
    var ring = document.createElement("div");
    ring.setAttribute("style", "position:fixed;left:" + px(box.left - 2) + ";top:" + px(box.top - 2) +
      ";width:" + px(box.width + 4) + ";height:" + px(box.height + 4) +
      ";border:2px solid #3b82f6;border-radius:4px;box-sizing:border-box");
    layer.appendChild(ring);
    if (point) {
      var dot = document.createElement("div");
      dot.setAttribute("style", "position:fixed;left:" + px(point.x - 5) + ";top:" + px(point.y - 5) +
        ";width:10px;height:10px;border-radius:50%;background:#3b82f6;box-shadow:0 0 0 3px rgba(59,130,246,.3)");
      layer.appendChild(dot);
    }
    document.documentElement.appendChild(layer);
    markTimer = setTimer(function () {
      layer.style.opacity = "0";
      markTimer = setTimer(function () {
        markTimer = null;
        layer.remove();
      }, 320);
    }, 300);
  }

  // ---- reading the buffers, evaluation, the page summary ------------------------------

  function logLine(kind, e) {
    if (kind === "console") return "[" + e.level + "] " + e.text;
    var out = (e.method || "GET") + " " + e.url + " \u2192 " + (e.status === 0 ? "failed" : e.status);
    if (e.error) out += " (" + e.error + ")";
    return out;
  }

  function readLogs(args) {
    var kind = args.kind === "network" ? "network" : "console";
    var errorsOnly = args.errors_only !== false;
    var since = typeof args.since === "number" ? args.since : readUpTo[kind];
    var entries = [];
    logs[kind].forEach(function (e) {
      if (e.seq <= since) return;
      if (errorsOnly && !(kind === "console" ? e.level === "error" || e.level === "warn" : e.failed)) return;
      entries.push(logLine(kind, e));
    });
    readUpTo[kind] = logSeq;
    return { entries: entries, next: logSeq };
  }

  function convert(v) {
    var text;
    try {
      text = stringify(v === undefined ? null : v);
    } catch (e) {
      try {
        text = stringify(plain(v));
      } catch (e2) {
        text = undefined;
      }
    }
    if (text === undefined) text = "null";
    if (text.length > VALUE_LIMIT) return { value: cut(text, VALUE_LIMIT) + "\u2026 (cut at 30 KB)", truncated: true };
    return { value: parseJson(text) };
  }

  var promiseCount = 0;
  var promises = new Map();

  function evaluate(args) {
    var expression = args.expression == null || args.expression === "" ? "undefined" : String(args.expression);
    var result = globalEval(expression);
    if (result !== null && (typeof result === "object" || typeof result === "function") &&
        typeof result.then === "function") {
      var id = ++promiseCount;
      var slot = { done: false };
      promises.set(id, slot);
      result.then(function (value) {
        slot.value = convert(value);
        slot.done = true;
      }, function (reason) {
        slot.error = format(reason);
        slot.done = true;
      });
      return { pending: id };
    }
    return convert(result);
  }

  function summary() {
    var out = {
      url: location.href,
      title: document.title,
      viewport: { width: window.innerWidth, height: window.innerHeight },
      snapshot: snapshotPage()
    };
    var errors = [];
    logs.console.forEach(function (e) {
      if (e.level === "error" && e.seq > errorsSeenUpTo) errors.push(e.text);
    });
    if (errors.length) out.console_errors_since = errors;
    if (userActed) out.user_acted = true;
    errorsSeenUpTo = logSeq;
    userActed = false;
    return out;
  }

  var OPS = {
    page: function () { return summary(); },
    snapshot: function (args) {
      if (!args.ref) return summary();
      var el = named({ ref: args.ref });
      return { url: location.href, title: document.title, snapshot: snapshotOf(el) };
    },
    click: click,
    type: type,
    press: press,
    select: select,
    logs: readLogs,
    eval: evaluate,
    has_text: function (args) {
      var text = args.text == null ? "" : String(args.text);
      var body = document.body ? document.body.innerText : "";
      return { found: body.indexOf(text) !== -1 };
    },
    rect: rect,
    clear_marks: clearMarks,
    ready: function () { return { state: document.readyState, url: location.href }; }
  };

  function failure(code, message) {
    return answerText({ error: { code: code, message: message } });
  }

  function run(op, args) {
    try {
      if (typeof op !== "string" || !hasOwn.call(OPS, op)) return failure(-32602, "the page doesn't know op " + op);
      if (args == null) args = {};
      return answerText({ ok: OPS[op](args) });
    } catch (e) {
      if (e instanceof Stale) return failure(-32042, e.message);
      try {
        return failure(-32000, format(e));
      } catch (e2) {
        return failure(-32000, "the page failed");
      }
    }
  }

  function poll(id) {
    try {
      var slot = promises.get(id);
      if (!slot) return failure(-32000, "the page reloaded before the promise settled");
      if (!slot.done) return answerText({ ok: { pending: id } });
      promises.delete(id);
      if (hasOwn.call(slot, "error")) return failure(-32000, slot.error);
      return answerText({ ok: slot.value });
    } catch (e) {
      return failure(-32000, format(e));
    }
  }

  window.__kestrafinAgent = { run: run, poll: poll };
})();
