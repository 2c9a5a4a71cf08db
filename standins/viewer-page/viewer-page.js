// The stand-in session page: a browser client of the media server's JSON signalling. It joins the
// room with the address and token it is given ("url" and "token" items, or window.__kovraAuto),
// answers the server's offers for the host's picture, opens its own data channels for control
// messages (DataPackets encoded by hand), and talks to the app through the named message handlers.
(function () {
  "use strict";
  var params = new URLSearchParams(location.search);
  var auto = window.__kovraAuto || null;
  var wsBase = auto ? auto.ws : params.get("url");
  var token = auto ? auto.token : params.get("token");
  var status = document.getElementById("status");
  var video = document.getElementById("screen");
  var ctrl = document.getElementById("ctrl");
  var handlers = (window.webkit && window.webkit.messageHandlers) || {};
  function post(name, body) { if (handlers[name]) handlers[name].postMessage(body); }
  function say(text) { status.textContent = text; }

  // ---- protobuf bytes, just what a DataPacket with a UserPacket needs ----
  var enc = new TextEncoder(), dec = new TextDecoder();
  function varint(n, out) { while (n > 127) { out.push((n & 127) | 128); n = Math.floor(n / 128); } out.push(n); }
  function lenField(tag, bytes, out) { varint(tag, out); varint(bytes.length, out); for (var i = 0; i < bytes.length; i++) out.push(bytes[i]); }
  function dataPacket(text, topic) {
    var user = [];
    lenField(0x12, enc.encode(text), user);   // UserPacket.payload = 2
    lenField(0x22, enc.encode(topic), user);  // UserPacket.topic = 4
    var out = [];
    lenField(0x12, user, out);                // DataPacket.user = 2
    return new Uint8Array(out);
  }
  function fields(bytes) {                    // length-delimited fields by number; others skipped
    var f = {}, i = 0;
    function rv() { var n = 0, m = 1, b; do { b = bytes[i++]; n += (b & 127) * m; m *= 128; } while (b & 128 && i < bytes.length); return n; }
    while (i < bytes.length) {
      var key = rv(), no = Math.floor(key / 8), wire = key & 7;
      if (wire === 0) rv();
      else if (wire === 2) { var len = rv(); (f[no] = f[no] || []).push(bytes.subarray(i, i + len)); i += len; }
      else if (wire === 1) i += 8;
      else if (wire === 5) i += 4;
      else break;
    }
    return f;
  }
  function userText(bytes) {
    var user = (fields(bytes)[2] || [])[0];
    if (!user) return null;
    var payload = (fields(user)[2] || [])[0];
    return payload ? dec.decode(payload) : null;
  }

  // ---- control messages to the host ----
  var channel = null, heldOut = [];
  var inputVerbs = { key: 1, text: 1, scroll: 1, move: 1, click: 1, down: 1, up: 1, drag: 1, dragged: 1 };
  function send(obj) {
    if (inputVerbs[obj.t] && !ctrl.checked) return;
    var text = JSON.stringify(obj);
    if (channel && channel.readyState === "open") channel.send(dataPacket(text, "control"));
    else if (heldOut.length < 200) heldOut.push(text);
  }
  window.kovraInject = function (m) { send(typeof m === "string" ? JSON.parse(m) : m); };
  window.__kovraSetControl = function (on) { ctrl.checked = !!on; };

  // The host's messages: clipboard copies to the app's clipboard, everything else to the session record.
  function fromHost(text) {
    var m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (m && m.t === "clip" && typeof m.s === "string") post("kovraClip", m.s);
    else if (m && m.t === "clip" && typeof m.png === "string") post("kovraClipImage", m.png);
    else post("kovraHostData", text);
  }

  // ---- keys the page sees itself (macOS key codes, as the host expects) ----
  var codes = { KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9,
    KeyB: 11, KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, Digit1: 18, Digit2: 19, Digit3: 20,
    Digit4: 21, Digit6: 22, Digit5: 23, Equal: 24, Digit9: 25, Digit7: 26, Minus: 27, Digit8: 28, Digit0: 29,
    BracketRight: 30, KeyO: 31, KeyU: 32, BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36, KeyL: 37, KeyJ: 38,
    Quote: 39, KeyK: 40, Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44, KeyN: 45, KeyM: 46, Period: 47,
    Tab: 48, Space: 49, Backquote: 50, Backspace: 51, Escape: 53, ArrowLeft: 123, ArrowRight: 124,
    ArrowDown: 125, ArrowUp: 126, Delete: 117, Home: 115, End: 119, PageUp: 116, PageDown: 121 };
  function flags(e) { return (e.shiftKey ? 0x20000 : 0) | (e.ctrlKey ? 0x40000 : 0) | (e.altKey ? 0x80000 : 0) | (e.metaKey ? 0x100000 : 0); }
  function key(e, down) {
    if (e.metaKey || !(e.code in codes)) return;   // Command chords are the app's to forward
    e.preventDefault();
    send({ t: "key", code: codes[e.code], down: down, flags: flags(e) });
  }
  window.addEventListener("keydown", function (e) { key(e, true); }, true);
  window.addEventListener("keyup", function (e) { key(e, false); }, true);

  // ---- signalling ----
  if (!wsBase || !token) { say("no join address on this page"); return; }
  var socket = new WebSocket(wsBase.replace(/\/+$/, "") + "/rtc?protocol=16&auto_subscribe=1&adaptive_stream=0&access_token=" + encodeURIComponent(token));
  var subscriber = null, publisher = null, pingTimer = null;
  function signal(obj) { if (socket.readyState === 1) socket.send(JSON.stringify(obj)); }
  function trickleOut(pc, target) {
    pc.onicecandidate = function (e) {
      if (e.candidate) signal({ trickle: { candidateInit: JSON.stringify(e.candidate.toJSON()), target: target } });
    };
  }
  function makeSubscriber() {
    subscriber = new RTCPeerConnection({ iceServers: [] });
    trickleOut(subscriber, "SUBSCRIBER");
    subscriber.ontrack = function (e) {
      if (e.track.kind !== "video") return;
      video.srcObject = e.streams[0] || new MediaStream([e.track]);
      say("showing the host's screen");
    };
    subscriber.ondatachannel = function (e) {
      e.channel.binaryType = "arraybuffer";
      e.channel.onmessage = function (m) {
        var text = typeof m.data === "string" ? m.data : userText(new Uint8Array(m.data));
        if (text) fromHost(text);
      };
    };
  }
  function makePublisher() {
    publisher = new RTCPeerConnection({ iceServers: [] });
    trickleOut(publisher, "PUBLISHER");
    channel = publisher.createDataChannel("_reliable", { ordered: true });
    publisher.createDataChannel("_lossy", { ordered: false, maxRetransmits: 0 });
    channel.binaryType = "arraybuffer";
    channel.onopen = function () { heldOut.splice(0).forEach(function (t) { channel.send(dataPacket(t, "control")); }); };
    publisher.createOffer().then(function (offer) {
      return publisher.setLocalDescription(offer).then(function () {
        signal({ offer: { type: "offer", sdp: offer.sdp, id: 1 } });
      });
    });
  }
  socket.onopen = function () { say("joining"); };
  socket.onclose = function () { say("signal connection closed"); if (pingTimer) clearInterval(pingTimer); };
  socket.onerror = function () { say("signal connection failed"); };
  socket.onmessage = function (e) {
    if (typeof e.data !== "string") { say("the server speaks binary frames only"); return; }
    var m;
    try { m = JSON.parse(e.data); } catch (x) { return; }
    if (m.join) {
      say("joined the room");
      makeSubscriber();
      makePublisher();
      var every = Math.max(1, m.join.pingInterval || 5) * 1000;
      pingTimer = setInterval(function () { signal({ ping: String(Date.now()) }); signal({ pingReq: { timestamp: String(Date.now()) } }); }, every);
    } else if (m.offer && subscriber) {
      subscriber.setRemoteDescription({ type: "offer", sdp: m.offer.sdp })
        .then(function () { return subscriber.createAnswer(); })
        .then(function (answer) { return subscriber.setLocalDescription(answer).then(function () {
          signal({ answer: { type: "answer", sdp: answer.sdp, id: m.offer.id || 0 } });
        }); });
    } else if (m.answer && publisher) {
      publisher.setRemoteDescription({ type: "answer", sdp: m.answer.sdp });
    } else if (m.trickle) {
      var pc = m.trickle.target === "PUBLISHER" ? publisher : subscriber;
      if (pc) pc.addIceCandidate(JSON.parse(m.trickle.candidateInit)).catch(function () {});
    } else if (m.leave) {
      say("the server ended the session");
    }
  };

  // ---- statistics for the session record ----
  setInterval(function () {
    if (!subscriber) return;
    subscriber.getStats().then(function (report) {
      report.forEach(function (s) {
        if (s.type === "inbound-rtp" && s.kind === "video" && s.frameWidth)
          post("kovraStats", JSON.stringify({ res: s.frameWidth + "x" + s.frameHeight, fps: String(Math.round(s.framesPerSecond || 0)) }));
      });
    });
  }, 2000);
})();
