// The page side of the call bridge, injected into every top-level page
// before its own scripts. Documented in docs/bridge.md.
#pragma once

namespace qdx::shell {

// Turns page calls into POST requests and hands native events back to page handlers. invoke sends
// binary arguments as raw bytes and the rest as JSON, then returns the reply or throws its JSON
// value when the status is not ok. listen stores the handler before it calls out, so an event
// arriving meanwhile finds it, and a failed call removes it again. The first listen('x', h) takes
// id 1 and posts {"event":"x","handler":1} to plugin%3Aevent%7Clisten. Core::emit runs __dispatch,
// which matches by event name and logs a throwing handler so the others still run. The early
// return keeps existing listeners, as redefining the locked property would throw.
inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__QDX__) return;
  const base = 'app://localhost/__qdx/ipc/';
  const listeners = new Map();
  let nextId = 1;

  async function invoke(cmd, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args) || args instanceof Blob) {
      // WebKitGTK 2.50 crashes the program when the native side reads a
      // Blob-backed request body: hand over the bytes themselves.
      body = args instanceof Blob ? await args.arrayBuffer() : args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    const r = await fetch(base + encodeURIComponent(cmd), { method: 'POST', headers, body });
    const type = r.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return await r.arrayBuffer();
    const value = await r.json();
    if (r.ok) return value;
    throw value;
  }

  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => unlisten(event, id);
  }

  async function unlisten(event, id) {
    listeners.delete(id);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  }

  function __dispatch(message) {
    for (const [id, l] of listeners) {
      if (l.event !== message.event) continue;
      try { l.handler({ event: message.event, id, payload: message.payload }); }
      catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '__QDX__', {
    value: Object.freeze({ invoke, listen, unlisten, emit, emitTo, __dispatch }),
    writable: false, configurable: false,
  });
})();)JS";

}  // namespace qdx::shell
