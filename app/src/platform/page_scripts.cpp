/*
 * Keeps the shell's two page scripts as raw string literals and hands them out as views. The
 * bridge script defines `window.quorlin` once and sends each invocation as JSON text through the
 * webkit message handler. It keeps listeners in a map keyed by numeric ids and receives events
 * through the hidden `__deliver`. `listen` stores a handler only after the native listen call
 * resolves, so an event that arrives earlier does not reach it; `unlisten` sends its command only
 * the first time. The hotkey script needs the bridge object, so it must run after the bridge
 * script; both return early when their object already exists.
 */
#include "platform/page_scripts.h"

namespace {

// The native side answers each posted message through the promise that
// postMessage returns. Events arrive through __deliver with the payload still
// as JSON text, so that no payload is ever pasted into script source.
constexpr std::string_view bridge = R"JS((function () {
  'use strict';
  if (window.quorlin) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers.quorlin : undefined;

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    if (!channel) return Promise.reject('the native bridge is not available');
    var message;
    try {
      message = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + e);
    }
    return channel.postMessage(message).then(undefined, function (error) {
      throw (error && typeof error === 'object' && 'message' in error) ? String(error.message) : String(error);
    });
  }

  var listeners = new Map();
  var nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var id = nextId++;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      listeners.set(id, { event: event, handler: handler });
      return function unlisten() {
        if (listeners.delete(id))
          invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
      };
    });
  }

  function deliver(event, payloadText) {
    var payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      console.error('quorlin: event ' + event + ' has a payload that is not JSON');
      return;
    }
    Array.from(listeners.values()).forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var quorlin = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen })
  };
  Object.defineProperty(quorlin, '__deliver', { value: deliver });
  Object.defineProperty(window, 'quorlin', { value: quorlin, enumerable: true });
})();
)JS";

// `list` wraps a single shortcut, so registerAll('Ctrl+K') sends {shortcuts: ['Ctrl+K']}; an array
// is sent unchanged.
constexpr std::string_view hotkey = R"JS((function () {
  'use strict';
  var q = window.quorlin;
  if (!q || q.hotkey) return;
  function call(command, args) {
    return q.core.invoke('plugin:hotkey|' + command, args);
  }
  function list(shortcuts) {
    return Array.isArray(shortcuts) ? shortcuts : [shortcuts];
  }
  q.hotkey = Object.freeze({
    isRegistered: function (shortcut) { return call('is_registered', { shortcut: shortcut }); },
    register: function (shortcut) { return call('register', { shortcut: shortcut }); },
    registerAll: function (shortcuts) { return call('register_all', { shortcuts: list(shortcuts) }); },
    unregister: function (shortcut) { return call('unregister', { shortcut: shortcut }); },
    unregisterAll: function () { return call('unregister_all', {}); }
  });
})();
)JS";

}

// The view points at constexpr static data, so it stays valid for the whole run of the program and
// may be kept.
std::string_view bridge_script() { return bridge; }

// Like bridge_script, this returns a view of static data that never needs freeing.
std::string_view hotkey_page_script() { return hotkey; }
