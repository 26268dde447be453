// The corvane front end: draws a page's cards, applies its update events,
// listens on SocketIO, submits inputs and reads event streams.
//
// Whatever a page or a client sends is put into the document as text
// (textContent, attribute values, CSSOM properties), never parsed as HTML.
"use strict";

(function () {
  const meta = (name) => {
    const element = document.querySelector('meta[name="corvane-' + name + '"]');
    return element ? element.content : "";
  };
  const MOUNT = meta("mount"); // "" for the root page, else "/name"
  const PAGE = MOUNT || "/"; // the page's own route: content and submissions
  const API = meta("api"); // the host's origin when it is not this one
  const SOCKETIO = meta("socketio"); // SocketIO's path, "" when the host has none
  const HAS_CLIENT = meta("client") === "1";

  const pageRoot = document.getElementById("cv-page");
  const noticeArea = document.getElementById("cv-notices");
  const liveBadge = document.getElementById("cv-live");

  // Named cards by the JSON text of their name: {card, element, update}.
  let named = new Map();
  // Input cards by the JSON text of their name: {name, input, hint, error}.
  let inputs = new Map();
  // Lazy cards' wrappers by the JSON text of their target.
  let lazies = new Map();

  const keyOf = (name) => JSON.stringify(name === undefined ? null : name);
  const asText = (value) =>
    value === null || value === undefined ? "" : typeof value === "string" ? value : JSON.stringify(value);

  function make(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = asText(text);
    return element;
  }

  function url(path, query) {
    return API + path + (query || "");
  }

  // A route of the page, named relative to its mount ("/notify" or "notify").
  // Only a path of this origin: "//host/x", "/\\host" or a control character
  // (which URL parsing drops, making "/\t/host" into "//host") would send the
  // request, and what it carries, to another host.
  class RouteError extends Error {}

  function route(path) {
    const text = asText(path);
    const result = MOUNT + (text.startsWith("/") ? text : "/" + text);
    const probe = "http://route.invalid";
    if (
      /^[/\\]{2}/.test(result) ||
      /[\\\u0000-\u001f\u007f]/.test(result) ||
      new URL(result, probe).origin !== probe
    ) {
      throw new RouteError("not a path of this page: " + text);
    }
    return result;
  }

  // -- notices ----------------------------------------------------------------

  const MAX_NOTICES = 20; // the oldest go first

  const KINDS = {
    corvalert: ["info", "Notice"],
    corvalert_success: ["success", "Success"],
    corvalert_warning: ["warning", "Warning"],
    corvalert_error: ["error", "Error"],
  };

  function notice(kind, title, message) {
    const box = make("div", "cv-notice cv-" + kind);
    box.setAttribute("role", kind === "error" ? "alert" : "status");
    box.dataset.kind = kind;
    box.append(make("strong", "cv-notice-kind", title), make("span", "cv-notice-text", message));
    const close = make("button", "cv-close", "\u00d7");
    close.type = "button";
    close.setAttribute("aria-label", "Dismiss");
    close.addEventListener("click", () => box.remove());
    box.append(close);
    noticeArea.append(box);
    while (noticeArea.childElementCount > MAX_NOTICES) noticeArea.firstElementChild.remove();
    return box;
  }

  const failure = (message) => notice("error", "Error", message);

  // -- cards ------------------------------------------------------------------

  const PLACEMENTS = new Set(
    ["top", "bottom", "left", "right"].flatMap((side) => [side, side + "-start", side + "-end"]),
  );

  function applyStyle(element, styles) {
    if (!styles || typeof styles !== "object") return;
    for (const [property, value] of Object.entries(styles)) {
      if (typeof value === "string" || typeof value === "number") element.style[property] = String(value);
    }
  }

  function remember(card, element, update) {
    const data = card.data || {};
    if (data.name !== null && data.name !== undefined) {
      element.dataset.name = asText(data.name);
      named.set(keyOf(data.name), { card: card, element: element, update: update });
    }
    return element;
  }

  function renderText(card) {
    const element = make("p", "cv-text", (card.data || {}).text);
    return remember(card, element, (data) => {
      if ("text" in data) element.textContent = asText(data.text);
    });
  }

  function renderInput(card, legacy) {
    const data = legacy ? card : card.data || {};
    const field = make("div", "cv-field");
    const id = "cv-input-" + inputs.size;
    const label = make("label", "cv-label", data.label);
    label.htmlFor = id;
    const input = make("input", "cv-input");
    input.id = id;
    input.type = "text";
    input.value = asText(data.value);
    input.setAttribute("autocomplete", "off");
    const hint = make("span", "cv-hint");
    const error = make("span", "cv-refusal");
    error.setAttribute("role", "alert");
    field.append(label, input, hint, error);
    input.addEventListener("input", () => {
      error.textContent = "";
      field.classList.remove("cv-refused");
    });
    if (data.name !== null && data.name !== undefined) {
      inputs.set(keyOf(data.name), { name: data.name, input: input, hint: hint, error: error, field: field });
    }
    return remember(legacy ? { data: data } : card, field, (update) => {
      if ("value" in update) input.value = asText(update.value);
      if ("label" in update) label.textContent = asText(update.label);
    });
  }

  function renderColumn(card) {
    const column = make("div", "cv-column");
    for (const child of card.content || []) column.append(render(child));
    return remember(card, column, null);
  }

  function renderTooltip(card) {
    const data = card.data || {};
    const wrap = make("span", "cv-tooltip-wrap");
    wrap.tabIndex = 0;
    const content = make("span", "cv-tooltip-content");
    content.append(render(card.content));
    const placement = PLACEMENTS.has(data.placement) ? data.placement : "bottom";
    const tip = make("span", "cv-tooltip cv-" + placement.split("-")[0], data.comment);
    tip.setAttribute("role", "tooltip");
    tip.dataset.placement = placement;
    tip.id = "cv-tip-" + Math.random().toString(36).slice(2);
    wrap.setAttribute("aria-describedby", tip.id);
    const styles = data.sxMap || {};
    applyStyle(content, styles.content);
    applyStyle(tip, styles.tooltip);
    wrap.append(content, tip);
    return remember(card, wrap, null);
  }

  function renderLazy(card) {
    const data = card.data || {};
    const wrap = make("div", "cv-lazy");
    wrap.dataset.state = "loading";
    wrap.append(render(card.content));
    if (data.target !== null && data.target !== undefined) lazies.set(keyOf(data.target), wrap);
    return remember(card, wrap, null);
  }

  function renderCompiled(card) {
    const wrap = make("div", "cv-compiled");
    const content = card.content;
    if (isCard(content)) wrap.append(render(content));
    else wrap.append(make("pre", "cv-json", JSON.stringify(content, null, 2)));
    return remember(card, wrap, null);
  }

  function renderAction(card) {
    const data = card.data || {};
    const row = make("div", "cv-action");
    const button = make("button", "cv-button", data.label);
    button.type = "button";
    const result = make("span", "cv-result");
    row.append(button, result);
    button.addEventListener("click", async () => {
      button.disabled = true;
      result.textContent = "";
      row.dataset.state = "busy";
      try {
        const body = {};
        for (const name of data.inputs || []) {
          const entry = inputs.get(keyOf(name));
          if (entry) body[asText(name)] = entry.input.value;
        }
        const answer = await send(data.action, body);
        if (answer !== undefined) result.textContent = summary(answer);
        row.dataset.state = answer === undefined ? "failed" : "done";
      } finally {
        button.disabled = false;
      }
    });
    return remember(card, row, null);
  }

  function renderStream(card) {
    const data = card.data || {};
    const box = make("div", "cv-stream");
    box.dataset.state = "idle";
    const button = make("button", "cv-button", data.label);
    button.type = "button";
    const bar = make("progress", "cv-progress");
    bar.max = 1;
    bar.value = 0;
    const status = make("span", "cv-status", "Not started");
    box.append(button, bar, status);
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        await readStream(data.source, box, bar, status);
      } finally {
        button.disabled = false;
      }
    });
    return remember(card, box, null);
  }

  function renderForm(card) {
    const column = make("div", "cv-column cv-legacy");
    for (const child of card.content || []) column.append(render(child));
    return column;
  }

  function renderUnknown(card) {
    const kind = card.card || card.field || "?";
    const box = make("div", "cv-unknown");
    box.append(make("span", "cv-unknown-kind", "(" + asText(kind) + ")"));
    if (card.data && "text" in card.data) box.append(make("span", "cv-text", card.data.text));
    if (Array.isArray(card.content)) for (const child of card.content) box.append(render(child));
    else if (isCard(card.content)) box.append(render(card.content));
    return remember(card, box, null);
  }

  const RENDERERS = {
    ColumnCard: renderColumn,
    TextCard: renderText,
    TextInputCard: (card) => renderInput(card, false),
    TooltipCard: renderTooltip,
    LazyCard: renderLazy,
    CompiledCard: renderCompiled,
    ActionCard: renderAction,
    StreamCard: renderStream,
  };
  const LEGACY = {
    Form: renderForm,
    TextInput: (field) => renderInput(field, true),
    TextOutput: (field) => renderText({ data: { name: field.name, text: field.text } }),
  };

  function isCard(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value) && ("card" in value || "field" in value);
  }

  function render(card) {
    if (!isCard(card)) return make("pre", "cv-json", JSON.stringify(card));
    const renderer = "card" in card ? RENDERERS[card.card] : LEGACY[card.field];
    return (renderer || renderUnknown)(card);
  }

  function drawPage(tree) {
    named = new Map();
    inputs = new Map();
    lazies = new Map();
    const form = make("form", "cv-form");
    form.noValidate = true;
    form.append(render(tree));
    if (inputs.size > 0) {
      const row = make("div", "cv-submit-row");
      const submit = make("button", "cv-button cv-submit", "Submit");
      submit.type = "submit";
      const result = make("span", "cv-result cv-submit-result");
      row.append(submit, result);
      form.append(row);
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        submitPage(submit, result);
      });
    } else {
      form.addEventListener("submit", (event) => event.preventDefault());
    }
    pageRoot.replaceChildren(form);
  }

  // -- events -----------------------------------------------------------------

  function applyUpdate(data) {
    if (!data || typeof data !== "object") return;
    const key = keyOf(data.target);
    const entry = named.get(key);
    const payload = data.data && typeof data.data === "object" ? data.data : { text: data.data };
    if (entry && entry.update) entry.update(payload);
    else if (entry) {
      const card = Object.assign({}, entry.card, { data: Object.assign({}, entry.card.data, payload) });
      const replacement = render(card);
      entry.element.replaceWith(replacement);
    }
    const lazy = lazies.get(key);
    if (lazy) lazy.dataset.state = "filled";
  }

  function showHint(data) {
    const entry = inputs.get(keyOf(data && data.target));
    if (entry) entry.hint.textContent = asText(data.message);
    else notice("info", "Hint", data && data.message);
  }

  function dispatch(name, data) {
    if (name === "corvupdate") applyUpdate(data);
    else if (name === "corvhint") showHint(data);
    else if (name === "corvreload") window.location.reload();
    else if (name in KINDS) notice(KINDS[name][0], KINDS[name][1], data && data.message);
  }

  function applyAll(result) {
    if (Array.isArray(result)) {
      for (const event of result) {
        if (event && typeof event === "object" && typeof event.name === "string") dispatch(event.name, event.data);
      }
      return true;
    }
    if (isCard(result)) {
      drawPage(result);
      return true;
    }
    return false;
  }

  function summary(result) {
    if (Array.isArray(result)) return "Done";
    return asText(result);
  }

  // -- requests ---------------------------------------------------------------

  async function readJSON(response) {
    const text = await response.text();
    try {
      return JSON.parse(text);
    } catch (error) {
      return text;
    }
  }

  function detailOf(body) {
    if (body && typeof body === "object" && "detail" in body) return asText(body.detail);
    return asText(body);
  }

  function showRefused(body) {
    const errors = body && Array.isArray(body.errors) ? body.errors : [];
    const unplaced = [];
    for (const error of errors) {
      const entry = inputs.get(keyOf(error.argument));
      if (entry) {
        entry.error.textContent = asText(error.message);
        entry.field.classList.add("cv-refused");
      } else unplaced.push(asText(error.argument) + ": " + asText(error.message));
    }
    if (errors.length === 0) failure("Refused: " + detailOf(body));
    else if (unplaced.length) failure("Refused: " + unplaced.join("; "));
  }

  function clearRefusals() {
    for (const entry of inputs.values()) {
      entry.error.textContent = "";
      entry.field.classList.remove("cv-refused");
    }
  }

  // POST a JSON body to a page route; returns the answer, or undefined when it
  // was refused or failed (shown already).
  async function send(path, body) {
    let response;
    try {
      response = await fetch(url(path ? route(path) : PAGE), {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify(body),
      });
    } catch (error) {
      if (error instanceof RouteError) failure("Refused: " + error.message);
      else failure("The server cannot be reached: " + asText(error.message));
      return undefined;
    }
    const answer = await readJSON(response);
    if (response.ok) {
      clearRefusals();
      applyAll(answer);
      return answer;
    }
    if (response.status === 422) showRefused(answer);
    else if (response.status >= 500) failure("The server failed (" + response.status + "): " + detailOf(answer));
    else failure("Refused (" + response.status + "): " + detailOf(answer));
    return undefined;
  }

  async function submitPage(button, result) {
    const body = {};
    for (const entry of inputs.values()) body[asText(entry.name)] = entry.input.value;
    button.disabled = true;
    result.textContent = "";
    try {
      const answer = await send("", body);
      if (answer !== undefined) {
        pageRoot.dataset.submitted = String(Number(pageRoot.dataset.submitted || 0) + 1);
        if (!Array.isArray(answer) && !isCard(answer)) result.textContent = summary(answer);
      }
    } finally {
      button.disabled = false;
    }
  }

  async function readStream(source, box, bar, status) {
    box.dataset.state = "running";
    bar.max = 1;
    bar.value = 0;
    status.textContent = "Starting...";
    let step = 0;
    let total = 0;
    let done = false;
    const fail = (why) => {
      box.dataset.state = "failed";
      status.textContent = "Failed: " + why;
    };
    let response;
    try {
      response = await fetch(url(route(source)), { headers: { Accept: "text/plain, application/json" } });
    } catch (error) {
      fail(error instanceof RouteError ? error.message : "the server cannot be reached");
      return;
    }
    if (!response.ok) {
      fail("the server answered " + response.status + " " + detailOf(await readJSON(response)));
      return;
    }
    const handle = (line) => {
      if (!line.trim()) return;
      const event = JSON.parse(line); // a line that is not JSON fails the stream
      if (event.name === "progress" && event.data) {
        step = Number(event.data.step) || 0;
        total = Number(event.data.of) || total;
        bar.max = Math.max(total, 1);
        bar.value = Math.min(step, bar.max);
        status.textContent = "Step " + step + " of " + total;
      } else if (event.name === "done") {
        done = true;
      } else if (typeof event.name === "string") {
        dispatch(event.name, event.data);
      }
    };
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = "";
    try {
      for (;;) {
        const { value, done: ended } = await reader.read();
        if (ended) break;
        pending += decoder.decode(value, { stream: true });
        const lines = pending.split("\n");
        pending = lines.pop();
        for (const line of lines) handle(line);
      }
      pending += decoder.decode();
      handle(pending);
    } catch (error) {
      fail(error instanceof SyntaxError ? "the stream sent something that is not an event" : "the connection broke");
      return;
    }
    if (done) {
      box.dataset.state = "done";
      bar.max = Math.max(total, 1);
      bar.value = bar.max;
      status.textContent = "Done: " + step + " of " + total;
    } else {
      fail("the stream ended early, after step " + step + (total ? " of " + total : ""));
    }
  }

  // -- SocketIO ---------------------------------------------------------------

  function listen() {
    if (!SOCKETIO) {
      liveBadge.textContent = "no live updates";
      return;
    }
    if (!HAS_CLIENT || typeof window.io !== "function") {
      liveBadge.textContent = "no live updates";
      notice("warning", "Warning", "Live updates are off: the socket.io client is not installed on this server.");
      return;
    }
    // WebSocket only: the workers of a production host share no polling sessions
    const socket = window.io(API || undefined, { path: SOCKETIO, transports: ["websocket"] });
    socket.on("connect", () => {
      liveBadge.dataset.state = "on";
      liveBadge.textContent = "live";
      document.body.dataset.sid = socket.id;
    });
    socket.on("disconnect", () => {
      liveBadge.dataset.state = "off";
      liveBadge.textContent = "offline";
    });
    socket.on("connect_error", () => {
      liveBadge.dataset.state = "off";
      liveBadge.textContent = "offline, retrying";
    });
    socket.onAny((name, data) => dispatch(name, data));
  }

  // -- start ------------------------------------------------------------------

  async function start() {
    let layout;
    try {
      const response = await fetch(url("/_corvane/layout", "?mount=" + encodeURIComponent(MOUNT)), {
        headers: { Accept: "application/json" },
      });
      layout = await readJSON(response);
      if (!response.ok) throw new Error(detailOf(layout));
    } catch (error) {
      pageRoot.dataset.state = "failed";
      pageRoot.replaceChildren(make("p", "cv-failed", "The page could not be loaded."));
      failure("The page could not be loaded: " + asText(error.message));
      return;
    }
    if (isCard(layout.layout)) drawPage(layout.layout);
    listen();
    try {
      const response = await fetch(url(PAGE, window.location.search), {
        headers: { Accept: "application/json" },
      });
      const content = await readJSON(response);
      if (!response.ok) {
        failure("The page's content could not be loaded (" + response.status + "): " + detailOf(content));
        pageRoot.dataset.state = "failed";
        return;
      }
      if (!applyAll(content) && !isCard(layout.layout)) {
        pageRoot.replaceChildren(make("pre", "cv-json", JSON.stringify(content, null, 2)));
      }
    } catch (error) {
      failure("The page's content could not be loaded: " + asText(error.message));
      pageRoot.dataset.state = "failed";
      return;
    }
    pageRoot.dataset.state = "ready";
  }

  start();
})();
