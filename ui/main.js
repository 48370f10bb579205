// One closure keeps the page's names out of the global scope that the
// injected bridge scripts share.
(() => {
  'use strict';

  // The program owns all state. The page only mirrors it: filled once from
  // get_snapshot when the page loads, then kept current by the change events.
  const state = {
    statusText: 'Starting...',
    speaking: false,
    paused: false,
    monitoring: true,
    queueDepth: 0,
    bodyText: '',
    words: [],
    currentIdx: null,
  };

  // Word lists that arrive while the snapshot is on its way. The program
  // sends a list once, when it is new, and then only the index; a list that
  // came after the snapshot was asked for is at least as new as the
  // snapshot's, so the snapshot must not put an older one back in its place.
  const sinceSnapshotAsked = { asked: false, words: null, currentIdx: null };

  const el = {
    statusIcon: document.getElementById('status-icon'),
    statusText: document.getElementById('status-text'),
    pauseBtn: document.getElementById('pause-btn'),
    stopBtn: document.getElementById('stop-btn'),
    clearBtn: document.getElementById('clear-btn'),
    body: document.getElementById('body'),
    bodyText: document.getElementById('body-text'),
    rsvpPrev: document.getElementById('rsvp-prev'),
    rsvpCurrentSmall: document.getElementById('rsvp-current-small'),
    rsvpNext: document.getElementById('rsvp-next'),
    rsvpCurrent: document.getElementById('rsvp-current'),
    rsvpProgressBar: document.getElementById('rsvp-progress-bar'),
    rsvpProgressLabel: document.getElementById('rsvp-progress-label'),
  };

  const NOT_FOUND_MESSAGE =
    'Desktop runtime not found: open this page through the Quorlin application.';

  // The separators the program splits the spoken text on when it makes the
  // word list: space, line feed and carriage return, nothing else. A tab or a
  // no-break space belongs to its word there, so it must here too, or the
  // highlight drifts off the spoken word.
  function isSeparator(code) {
    return code === 0x20 || code === 0x0a || code === 0x0d;
  }

  // The highlight is drawn as boxes laid over the word, in the scrolling text
  // area but outside the text itself: moving them changes neither the text
  // nor its layout, and the engine repaints only where a box was and is,
  // whatever else on the page changes. One box per line the word lies on,
  // and one per run of tabs in it, so that each box's own copy of its
  // characters sits where the text's do. The copy is generated content, so
  // the text the user selects and copies is the text alone.
  const HIGHLIGHT_CLASS = 'highlight';
  const boxes = [];

  // The text shown in the text area, and where its words lie as far as the
  // highlight has needed them: a step scans only past the last word found.
  const shown = {
    text: '',
    starts: [],
    ends: [],
    scanned: 0,
    // Start of the highlighted word in the text, -1 for none.
    highlightedAt: -1,
  };

  function renderStatus() {
    // While a pause lasts nothing is heard, whatever the senders of status
    // texts (a rewrite still streaming, a new copy queued) last wrote; the
    // label says what the user hears, as the icon does.
    let label = state.speaking && state.paused ? 'Paused' : state.statusText || '';
    if (state.queueDepth > 0 && !label.includes('queued')) {
      label += ' \u00b7 ' + state.queueDepth + ' queued';
    }
    el.statusText.textContent = label;
    // The label is cut to one line; the whole text shows on hovering it.
    el.statusText.title = label;

    let iconClass;
    let icon;
    if (state.speaking && state.paused) {
      iconClass = 'paused';
      icon = '\u275a\u275a';
    } else if (state.speaking) {
      iconClass = 'speaking';
      icon = '\u25b6';
    } else if (state.monitoring) {
      iconClass = 'monitoring';
      icon = '\u25cf';
    } else {
      iconClass = 'paused';
      icon = '\u25cb';
    }
    el.statusIcon.className = iconClass;
    el.statusIcon.textContent = icon;

    el.pauseBtn.disabled = !state.speaking;
    el.pauseBtn.textContent = state.paused ? 'Resume' : 'Pause';
    el.stopBtn.disabled = !state.speaking;
    el.clearBtn.disabled = false;
  }

  // Start (inclusive) and end (exclusive) of the n-th word of the shown text,
  // counting from 0, or null. Offsets are UTF-16 code units, as String.slice
  // and Range take them.
  function wordRange(n) {
    const text = shown.text;
    let i = shown.scanned;
    while (shown.starts.length <= n && i < text.length) {
      while (i < text.length && isSeparator(text.charCodeAt(i))) i++;
      if (i === text.length) break;
      const start = i;
      while (i < text.length && !isSeparator(text.charCodeAt(i))) i++;
      shown.starts.push(start);
      shown.ends.push(i);
    }
    shown.scanned = i;
    return n < shown.starts.length ? [shown.starts[n], shown.ends[n]] : null;
  }

  function currentInWordList() {
    const i = state.currentIdx;
    return i !== null && i >= 0 && i < state.words.length;
  }

  // White space that the text area shows only because it keeps every space:
  // a tab, a run of spaces, a space at the start or the end. Line breaks
  // count too: this engine copies a line break in text whose spaces it
  // collapses as a space.
  const KEPT_WHITE_SPACE = /[\t\n\r]| {2}|^ | $/;

  // Lays the text out once, when it differs from the one shown. The engine
  // lays out text whose spaces it may collapse about twice as fast as text
  // whose every space it must keep, and a long text costs a second or more.
  // Where collapsing would remove nothing, the text looks and copies the
  // same either way, so only a text with white space to keep pays for it.
  function renderText() {
    if (state.bodyText === shown.text) return;
    placeBoxes([]);
    shown.text = state.bodyText;
    shown.starts = [];
    shown.ends = [];
    shown.scanned = 0;
    shown.highlightedAt = -1;
    el.bodyText.style.whiteSpace = KEPT_WHITE_SPACE.test(shown.text) ? '' : 'normal';
    el.bodyText.textContent = shown.text;
  }

  // Keeps the spoken word in the middle third of the text area, so that the
  // lines that come next are in view while it is read. A word that leaves
  // that band puts its line a third from the top at once, without an
  // animation; a word inside it moves nothing, so the text stands still
  // while the reading crosses the band.
  function keepInView(pieces) {
    const area = el.body.getBoundingClientRect();
    const top = area.top + el.body.clientTop;
    const height = el.body.clientHeight;
    const wordTop = Math.min(...pieces.map((p) => p.rect.top));
    const wordBottom = Math.max(...pieces.map((p) => p.rect.bottom));
    if (wordTop >= top + height / 3 && wordBottom <= top + (height * 2) / 3) return;
    const most = el.body.scrollHeight - height;
    // Rounded down, so that the line lands on the band's edge or just inside
    // it, and the next word on that line counts as inside.
    const wanted = Math.floor(el.body.scrollTop + wordTop - (top + height / 3));
    const target = Math.max(0, Math.min(most, wanted));
    // At either end of the text the band cannot be reached; writing the
    // offset it already has would still ask the engine for a scroll.
    if (Math.abs(target - el.body.scrollTop) >= 1) el.body.scrollTop = target;
  }

  function textRange(start, end) {
    const range = document.createRange();
    range.setStart(el.bodyText.firstChild, start);
    range.setEnd(el.bodyText.firstChild, end);
    return range;
  }

  // The characters from start to end as they lie on screen: one piece per
  // line they cover, each with its rectangle in the viewport.
  function linePieces(start, end) {
    const rects = textRange(start, end).getClientRects();
    const pieces = [];
    let from = start;
    for (let line = 0; line < rects.length; line++) {
      let to = end;
      if (line < rects.length - 1) {
        // The shortest stretch from `from` that spills onto a second line
        // ends one character past this line's last.
        let low = from + 1;
        let high = end;
        while (low < high) {
          const mid = (low + high) >> 1;
          if (textRange(from, mid).getClientRects().length > 1) high = mid;
          else low = mid + 1;
        }
        to = low - 1;
        // Keep a surrogate pair together.
        const code = shown.text.charCodeAt(to - 1);
        if (code >= 0xd800 && code <= 0xdbff) to++;
      }
      if (to > from) pieces.push({ text: shown.text.slice(from, to), rect: rects[line] });
      from = to;
    }
    return pieces;
  }

  function wordPieces(start, end) {
    const pieces = [];
    const text = shown.text;
    let i = start;
    while (i < end) {
      const tab = text.charCodeAt(i) === 0x09;
      let j = i + 1;
      while (j < end && (text.charCodeAt(j) === 0x09) === tab) j++;
      pieces.push(...linePieces(i, j));
      i = j;
    }
    return pieces;
  }

  // Lays the boxes over the given pieces, reusing the ones already made.
  function placeBoxes(pieces) {
    const area = el.body.getBoundingClientRect();
    const left = area.left + el.body.clientLeft - el.body.scrollLeft;
    const top = area.top + el.body.clientTop - el.body.scrollTop;
    for (let i = 0; i < pieces.length; i++) {
      let box = boxes[i];
      if (box === undefined) {
        box = document.createElement('div');
        box.className = HIGHLIGHT_CLASS;
        box.setAttribute('aria-hidden', 'true');
        el.body.appendChild(box);
        boxes.push(box);
      }
      const r = pieces[i].rect;
      box.dataset.text = pieces[i].text;
      box.style.left = r.left - left + 'px';
      box.style.top = r.top - top + 'px';
      box.style.width = r.width + 'px';
      box.style.height = r.height + 'px';
      box.style.lineHeight = r.height + 'px';
      box.hidden = false;
    }
    for (let i = pieces.length; i < boxes.length; i++) boxes[i].hidden = true;
  }

  // The n-th entry of the word list is taken to be the n-th separated word of
  // the body text: both come from the same spoken text. An index that
  // the word list does not hold highlights nothing, just as the strip stays idle.
  function renderHighlight(force = false) {
    const range = shown.text && currentInWordList() ? wordRange(state.currentIdx) : null;
    const at = range ? range[0] : -1;
    if (at === shown.highlightedAt && !force) return;
    shown.highlightedAt = at;
    if (!range) {
      placeBoxes([]);
      return;
    }
    keepInView(wordPieces(range[0], range[1]));
    // Measured again after the scroll, which moved the word on screen.
    placeBoxes(wordPieces(range[0], range[1]));
  }

  function renderBody() {
    renderText();
    renderHighlight();
  }

  // A malformed entry shows as an empty word rather than breaking the strip.
  function wordAt(i) {
    const entry = state.words[i];
    return entry != null && typeof entry.word === 'string' ? entry.word : '';
  }

  function renderRsvp() {
    const n = state.words.length;
    const i = state.currentIdx;
    if (!currentInWordList()) {
      el.rsvpCurrent.textContent = '---';
      el.rsvpCurrent.classList.add('idle');
      el.rsvpPrev.textContent = '';
      el.rsvpNext.textContent = '';
      el.rsvpCurrentSmall.textContent = '';
      el.rsvpProgressLabel.textContent = '';
      el.rsvpProgressBar.style.width = '0%';
      return;
    }
    const word = wordAt(i);
    el.rsvpCurrent.classList.remove('idle');
    el.rsvpCurrent.textContent = word;
    el.rsvpCurrentSmall.textContent = word;
    el.rsvpPrev.textContent = i > 0 ? wordAt(i - 1) : '';
    el.rsvpNext.textContent = i < n - 1 ? wordAt(i + 1) : '';
    el.rsvpProgressBar.style.width = (((i + 1) / n) * 100).toFixed(1) + '%';
    el.rsvpProgressLabel.textContent = (i + 1) + '/' + n;
  }

  function renderAll() {
    renderStatus();
    renderBody();
    renderRsvp();
  }

  function payloadOf(event) {
    return event != null && event.payload != null ? event.payload : {};
  }

  const handlers = {
    'status-changed'(event) {
      const p = payloadOf(event);
      if (typeof p.text === 'string') state.statusText = p.text;
      if (typeof p.speaking === 'boolean') state.speaking = p.speaking;
      if (typeof p.paused === 'boolean') state.paused = p.paused;
      if (typeof p.monitoring === 'boolean') state.monitoring = p.monitoring;
      if (typeof p.queueDepth === 'number') state.queueDepth = p.queueDepth;
      renderStatus();
    },
    'display-text-changed'(event) {
      const p = payloadOf(event);
      state.bodyText = typeof p.text === 'string' ? p.text : '';
      renderBody();
    },
    'queue-changed'(event) {
      const p = payloadOf(event);
      if (typeof p.depth === 'number') state.queueDepth = p.depth;
      renderStatus();
    },
    'playback-position-changed'(event) {
      const p = payloadOf(event);
      // The program leaves the list out when only the index moved.
      if (p.words !== undefined) state.words = Array.isArray(p.words) ? p.words : [];
      state.currentIdx = typeof p.currentIdx === 'number' && p.currentIdx >= 0 ? p.currentIdx : null;
      if (sinceSnapshotAsked.asked) {
        if (p.words !== undefined) sinceSnapshotAsked.words = state.words;
        sinceSnapshotAsked.currentIdx = state.currentIdx;
      }
      renderRsvp();
      renderHighlight();
    },
  };

  // The snapshot replaces whatever events arrived before it; anything that
  // changed after it was taken comes with the next event.
  function applySnapshot(snap) {
    if (snap == null) return;
    if (typeof snap.statusText === 'string' && snap.statusText !== '') {
      state.statusText = snap.statusText;
    }
    state.speaking = Boolean(snap.speaking);
    state.paused = Boolean(snap.paused);
    state.monitoring = snap.monitoring !== false;
    state.queueDepth = typeof snap.queueDepth === 'number' ? snap.queueDepth : 0;
    state.bodyText = typeof snap.bodyText === 'string' ? snap.bodyText : '';
    state.words = Array.isArray(snap.words) ? snap.words : [];
    state.currentIdx = typeof snap.currentIdx === 'number' ? snap.currentIdx : null;
    if (sinceSnapshotAsked.words !== null) {
      state.words = sinceSnapshotAsked.words;
      state.currentIdx = sinceSnapshotAsked.currentIdx;
    }
    sinceSnapshotAsked.asked = false;
    sinceSnapshotAsked.words = null;
    renderAll();
  }

  // Calls a bridge function and always yields a promise, so that a bridge that
  // throws instead of rejecting is reported the same way.
  function attempt(fn, ...args) {
    try {
      return Promise.resolve(fn(...args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // The bridge keeps its functions in groups ("event", "core"); a bridge without
  // groups offers them on itself.
  function bridgeFunction(bridge, group, name) {
    const owner = group != null && typeof group[name] === 'function' ? group : bridge;
    return typeof owner[name] === 'function' ? owner[name].bind(owner) : null;
  }

  function start() {
    const bridge = window.quorlin;
    if (bridge == null) {
      // Opened as a plain file, outside the application: nothing to talk to.
      el.statusText.textContent = NOT_FOUND_MESSAGE;
      return;
    }

    const listen = bridgeFunction(bridge, bridge.event, 'listen');
    const invoke = bridgeFunction(bridge, bridge.core, 'invoke');

    if (listen) {
      for (const [name, handler] of Object.entries(handlers)) {
        attempt(listen, name, handler).catch((err) => {
          console.error('listen ' + name + ' failed:', err);
        });
      }
    }

    const buttons = [
      [el.pauseBtn, 'toggle_pause'],
      [el.stopBtn, 'stop'],
      [el.clearBtn, 'clear_queue'],
    ];
    for (const [button, command] of buttons) {
      button.addEventListener('click', () => {
        if (!invoke) return;
        attempt(invoke, command).catch((err) => {
          console.error(command + ' failed:', err);
        });
      });
    }

    if (invoke) {
      sinceSnapshotAsked.asked = true;
      attempt(invoke, 'get_snapshot').then(applySnapshot, (err) => {
        sinceSnapshotAsked.asked = false;
        console.error('get_snapshot failed:', err);
      });
    }

    // A new width wraps the text anew, and the word with it.
    window.addEventListener('resize', () => renderHighlight(true));

    renderAll();
  }

  start();
})();
