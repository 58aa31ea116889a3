'use strict';

// A Node client for the vaskerel-audio helper: runs it, listens on a private socket for its
// frames and hands them out as events, audio buffers or an async iterator. Node's standard
// library only.

const {spawn} = require('node:child_process');
const {EventEmitter} = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const FRAME_JSON = 0x4a;   // 'J'
const FRAME_AUDIO = 0x41;  // 'A'
const FRAME_MICROPHONE = 0x4d;  // 'M'
const HEADER_BYTES = 5;
// The helper's frames hold a few kilobytes at most; a longer one means the stream is out of step.
const MAX_PAYLOAD = 1 << 20;
const SAMPLE_RATE = 16000;
const CONNECT_TIMEOUT_MS = 10000;
// The helper needs about 3.5 s at most to tear down and flush after SIGTERM.
const STOP_GRACE_MS = 10000;
// An async iterator whose consumer falls this far behind pauses the socket; the helper then
// drops (and counts) audio instead of this process holding it all.
const QUEUE_HIGH = 256;
const QUEUE_LOW = 64;
const STDERR_TAIL_CHARS = 4096;

const utf8 = new TextDecoder('utf-8', {fatal: true});
// The frame types that carry samples, and what the parser calls them.
const SAMPLE_FRAMES = new Map([[FRAME_AUDIO, 'audio'], [FRAME_MICROPHONE, 'microphone']]);

/** The stream broke the frame format; `offset` is where the broken frame starts. */
class FrameError extends Error {
  constructor(offset, reason) {
    super(`malformed frame at byte ${offset}: ${reason}`);
    this.name = 'FrameError';
    this.offset = offset;
    this.reason = reason;
  }
}

/** The helper ended without doing what was asked of it. */
class HelperError extends Error {
  constructor(message, {code = null, signal = null, stderr = ''} = {}) {
    super(message);
    this.name = 'HelperError';
    this.exitCode = code;
    this.signal = signal;
    this.stderr = stderr;
  }
}

/**
 * Cuts the helper's byte stream into frames, whatever the size of the pieces it is fed.
 * `onFrame` receives `{ type: 'event', event }`, `{ type: 'audio', data }` (the other side) and
 * `{ type: 'microphone', data }` in stream order; push() and end() throw a FrameError at a
 * broken frame, after the frames in front of it.
 */
class FrameParser {
  constructor(onFrame) {
    this._onFrame = onFrame;
    this._chunks = [];
    this._buffered = 0;
    this._offset = 0;  // stream offset of the frame being read
    this._type = 0;
    this._length = null;  // the payload length, once the frame's header is in
    this._failure = null;
  }

  push(chunk) {
    if (this._failure) throw this._failure;
    if (chunk.length) {
      this._chunks.push(chunk);
      this._buffered += chunk.length;
    }
    this._guard(() => this._cut());
  }

  /** Call at the end of the stream: a frame that it cut short is an error. */
  end() {
    if (this._failure) throw this._failure;
    let reason;
    if (this._length !== null) {
      const total = HEADER_BYTES + this._length;
      reason =
          `the stream ended inside a frame (${HEADER_BYTES + this._buffered} of ${total} bytes)`;
    } else if (this._buffered > 0) {
      reason =
          `the stream ended inside a frame header (${this._buffered} of ${HEADER_BYTES} bytes)`;
    } else {
      return;
    }
    this._guard(() => {
      throw new FrameError(this._offset, reason);
    });
  }

  // A broken stream stays broken; an exception from onFrame is the caller's own.
  _guard(work) {
    try {
      work();
    } catch (error) {
      if (error instanceof FrameError) this._failure = error;
      throw error;
    }
  }

  _cut() {
    for (;;) {
      if (this._length === null) {
        if (this._buffered === 0) return;
        const type = this._chunks[0][0];
        if (type !== FRAME_JSON && !SAMPLE_FRAMES.has(type)) {
          throw new FrameError(
              this._offset,
              `unknown frame type 0x${type.toString(16).padStart(2, '0')}`,
          );
        }
        if (this._buffered < HEADER_BYTES) return;
        const length = this._take(HEADER_BYTES).readUInt32BE(1);
        if (length > MAX_PAYLOAD) {
          throw new FrameError(
              this._offset,
              `payload length ${length} exceeds the limit of ${MAX_PAYLOAD}`,
          );
        }
        this._type = type;
        this._length = length;
      }
      if (this._buffered < this._length) return;
      const length = this._length;
      const frame = this._decode(this._type, this._take(length));
      this._offset += HEADER_BYTES + length;
      this._length = null;
      this._onFrame(frame);
    }
  }

  _decode(type, payload) {
    const kind = SAMPLE_FRAMES.get(type);
    if (kind) {
      if (payload.length % 2) {
        throw new FrameError(
            this._offset,
            `${kind} payload of ${payload.length} bytes is not whole 16-bit samples`,
        );
      }
      return {type: kind, data: payload};
    }
    let event;
    try {
      event = JSON.parse(utf8.decode(payload));
    } catch (error) {
      throw new FrameError(this._offset, `JSON frame does not hold JSON (${error.message})`);
    }
    if (event === null || typeof event !== 'object' || Array.isArray(event) ||
        typeof event.event !== 'string') {
      throw new FrameError(
          this._offset, 'JSON frame is not an event (an object with an "event" name)');
    }
    return {type: 'event', event};
  }

  // A fresh buffer of its own (offset 0), so that an Int16Array can view audio in place.
  _take(count) {
    const out = Buffer.alloc(count);
    let filled = 0;
    while (filled < count) {
      const head = this._chunks[0];
      const part = Math.min(head.length, count - filled);
      head.copy(out, filled, 0, part);
      filled += part;
      if (part === head.length)
        this._chunks.shift();
      else
        this._chunks[0] = head.subarray(part);
    }
    this._buffered -= count;
    return out;
  }
}

const HELPER_NAME = 'vaskerel-audio';
const HELPER_VARIABLE = 'VASKEREL_AUDIO_HELPER';
const PLATFORM_PACKAGE = `vaskerel-audio-linux-${process.arch}`;

// Electron cannot execute a file inside an app.asar archive; an app lists the platform
// package in asarUnpack, and its files lie in the archive's app.asar.unpacked twin.
function unpackedTwin(file) {
  return file.split(path.sep)
      .map((part) => (part === 'app.asar' ? 'app.asar.unpacked' : part))
      .join(path.sep);
}

// The helper of the platform package for this machine, or why there is none.
function platformHelper() {
  let manifest;
  try {
    manifest = require.resolve(`${PLATFORM_PACKAGE}/package.json`);
  } catch {
    return {missing: `the platform package ${PLATFORM_PACKAGE} is not installed`};
  }
  const file = unpackedTwin(path.join(path.dirname(manifest), 'bin', HELPER_NAME));
  if (isExecutable(file)) return {file};
  return {missing: `the platform package ${PLATFORM_PACKAGE} has no program at ${file}`};
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// As execvp looks: an empty entry is the current folder, no PATH at all the system's default.
function onPath(envPath = '/usr/bin:/bin') {
  for (const folder of envPath.split(path.delimiter)) {
    const file = path.resolve(folder || '.', HELPER_NAME);
    if (isExecutable(file)) return file;
  }
  return null;
}

/**
 * The helper to run: the `helper` option, else the platform package's program, else
 * $VASKEREL_AUDIO_HELPER, else vaskerel-audio on the PATH of `env`. Throws a HelperError
 * when there is none.
 */
function resolveHelper(helper, env) {
  if (helper) return helper;
  const platform = platformHelper();
  if (platform.file) return platform.file;
  if (process.env[HELPER_VARIABLE]) return process.env[HELPER_VARIABLE];
  const found = onPath(env.PATH);
  if (found) return found;
  throw new HelperError(`no helper program: ${HELPER_NAME} is not on the PATH and ${
      HELPER_VARIABLE} is not set; ${platform.missing}`);
}

// The private folders of sessions whose helper has not connected yet. They must not outlive
// this process: 'exit' covers process.exit() and an uncaught exception, but a signal without
// a listener ends Node at once. So from the first session on, a listener for each
// termination signal removes the folders and, when it is the process's only listener for
// that signal, removes itself and raises the signal again, so that the process still ends by
// it. It stays between sessions: a signal that arrives as a listener is removed is lost. An
// app with a listener of its own keeps its behaviour (its process.exit() runs 'exit').
// Electron turns these signals into a quit, which runs 'exit': there we add none.
const TERMINATION_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];
const liveFolders = new Set();
let signalsWatched = Boolean(process.versions.electron);

function removeLiveFolders() {
  for (const folder of liveFolders)
    fs.rmSync(folder, {recursive: true, force: true});
  liveFolders.clear();
}

function onTerminationSignal(signal) {
  if (process.listenerCount(signal) > 1) return;
  removeLiveFolders();
  for (const name of TERMINATION_SIGNALS)
    process.off(name, onTerminationSignal);
  process.kill(process.pid, signal);
}

function watch(folder) {
  if (!signalsWatched) {
    signalsWatched = true;
    for (const signal of TERMINATION_SIGNALS)
      process.on(signal, onTerminationSignal);
  }
  if (!liveFolders.size) process.on('exit', removeLiveFolders);
  liveFolders.add(folder);
}

function unwatch(folder) {
  if (liveFolders.delete(folder) && !liveFolders.size) process.off('exit', removeLiveFolders);
}

function describeEnd(code, signal) {
  return signal ? `ended by ${signal}` : `exited with status ${code}`;
}

// The helper's own words for a failure: the message of its JSON error line, else its last line.
function lastWords(stderr) {
  const lines = stderr.split('\n').filter((line) => line.trim());
  if (!lines.length) return '';
  const last = lines[lines.length - 1];
  try {
    const parsed = JSON.parse(last);
    if (parsed && typeof parsed.message === 'string') return parsed.message;
  } catch {
    // not JSON: the line as it is
  }
  return last;
}

// Runs a mode that prints one JSON line and exits.
function runOnce(mode, args, options) {
  return new Promise((resolve, reject) => {
    const env = options.env || process.env;
    let child;
    try {
      child = spawn(resolveHelper(options.helper, env), [mode, ...args], {
        env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
    } catch (error) {
      reject(error);
      return;
    }
    let stdout = '';
    let stderr = '';
    let failed = false;
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => {
      stderr = (stderr + text).slice(-STDERR_TAIL_CHARS);
    });
    child.on('error', (error) => {
      if (child.pid === undefined) {
        failed = true;
        reject(error);
      }
    });
    child.on('close', (code, signal) => {
      if (failed) return;
      const line = stdout.split('\n').find((text) => text.trim());
      if (code !== 0 || line === undefined) {
        const words = lastWords(stderr);
        reject(
            new HelperError(
                `vaskerel-audio ${mode} ${describeEnd(code, signal)}${words ? `: ${words}` : ''}`,
                {code, signal, stderr},
                ),
        );
        return;
      }
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new HelperError(
            `vaskerel-audio ${mode} printed no JSON: ${line}`, {code, signal, stderr}));
      }
    });
  });
}

/** What the helper says about this machine: `{ protocol, pid, tap_supported, ... }`. */
function check(options = {}) { return runOnce('check', [], options); }

/** Whether the helper may capture; `request` asks first, waiting up to `timeout` seconds. */
function permission(options = {}) {
  const args = [];
  if (options.request) args.push('--request');
  if (options.timeout !== undefined) args.push('--timeout', String(options.timeout));
  return runOnce('permission', args, options);
}

// A queue behind one async iterator of a session.
class ItemQueue {
  constructor(onChange) {
    this.items = [];
    this.waiter = null;
    this.done = false;
    this.failure = null;
    this._onChange = onChange;
  }

  push(item) {
    if (this.done) return;
    if (this.waiter) {
      const {resolve} = this.waiter;
      this.waiter = null;
      resolve({value: item, done: false});
    } else {
      this.items.push(item);
      this._onChange();
    }
  }

  end(failure) {
    if (this.done) return;
    this.done = true;
    this.failure = failure || null;
    if (this.waiter) {
      const {resolve, reject} = this.waiter;
      this.waiter = null;
      this._settleEnd(resolve, reject);
    }
  }

  next() {
    if (this.items.length) {
      const value = this.items.shift();
      this._onChange();
      return Promise.resolve({value, done: false});
    }
    if (this.done) return new Promise((resolve, reject) => this._settleEnd(resolve, reject));
    return new Promise((resolve, reject) => (this.waiter = {resolve, reject}));
  }

  // The failure rejects once, after the items in front of it; later calls just end.
  _settleEnd(resolve, reject) {
    const failure = this.failure;
    this.failure = null;
    if (failure)
      reject(failure);
    else
      resolve({value: undefined, done: true});
  }
}

/**
 * One run of the helper in detect or capture mode. Emits 'event' (each parsed event, from
 * "ready" to "stopped"), 'audio' (each audio frame of the other side, a Buffer of mono s16le
 * samples at 16 kHz), 'microphone' (the same of this machine's microphone, only from a capture
 * with `microphone`), 'log' (each line the helper writes on standard error) and 'error' (a
 * failure of the session itself). 'error' is emitted only while someone listens for it; the
 * error is always `session.error` and the `error` of what `exited` resolves to, and an async
 * iterator rejects with it.
 */
class Session extends EventEmitter {
  constructor(mode, args, options) {
    super();
    this.mode = mode;
    this.pid = undefined;
    this.error = undefined;
    this._helper = options.helper;
    this._env = options.env || process.env;
    this._args = args;
    this._connectTimeout = options.connectTimeout ?? CONNECT_TIMEOUT_MS;
    this._child = null;
    this._server = null;
    this._connection = null;
    this._connectionClosed = false;
    this._folder = null;
    this._exit = null;
    this._stopRequested = false;
    this._sawStopped = false;
    this._ended = false;
    this._paused = false;
    this._timers = new Set();
    this._queues = new Set();
    this._stderr = '';
    this._stderrLine = '';
    this._parser = new FrameParser((frame) => this._onFrame(frame));
    this.exited = new Promise((resolve) => (this._resolveExited = resolve));
    this._start().catch((error) => {
      this._fail(error);
      this._finish();
    });
  }

  /** Sends SIGTERM (SIGKILL if it is still there 10 s later); resolves like `exited`. */
  stop() {
    if (!this._stopRequested) {
      this._stopRequested = true;
      if (this._child && !this._exit) {
        this._signal('SIGTERM');
        this._later(STOP_GRACE_MS, () => this._signal('SIGKILL'));
      }
    }
    return this.exited;
  }

  /**
   * `{ type: 'event', event }`, `{ type: 'audio', data }` and (from a capture with
   * `microphone`) `{ type: 'microphone', data }` from now until the session ends;
   * rejects with the session's error after the items in front of it. Leaving the loop early
   * stops the helper. An iterator that falls far behind pauses the socket (and with it the
   * listeners); the helper then drops and counts audio.
   */
  [Symbol.asyncIterator]() {
    const queue = new ItemQueue(() => this._updateFlow());
    if (this._ended)
      queue.end(this.error);
    else
      this._queues.add(queue);
    const session = this;
    return {
      next: () => queue.next(),
      async return () {
        queue.end();
        session._queues.delete(queue);
        session._updateFlow();
        await session.stop();
        return {value: undefined, done: true};
      },
      [Symbol.asyncIterator]() { return this; },
    };
  }

  async _start() {
    const helper = resolveHelper(this._helper, this._env);
    // Made at once, so that the folder is known to the signal listeners from the start.
    this._folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vaskerel-audio-'));
    watch(this._folder);
    const socketPath = path.join(this._folder, 'helper.sock');
    this._server = net.createServer();
    await new Promise((resolve, reject) => {
      this._server.once('error', reject);
      this._server.listen(socketPath, () => {
        this._server.off('error', reject);
        resolve();
      });
    });
    if (this._stopRequested) return this._finish();
    this._server.on('connection', (socket) => this._onConnection(socket));
    this._server.on('error', (error) => {
      this._fail(error);
      this._signal('SIGTERM');
    });

    // A process group of its own: a Ctrl-C in a terminal reaches this process only, and the
    // session tells the helper when to stop. The helper stops by itself when this process
    // dies, as its socket closes.
    const child = spawn(helper, [this.mode, '--socket', socketPath, ...this._args], {
      env: this._env,
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    });
    this._child = child;
    this.pid = child.pid;
    child.on('error', (error) => {
      if (child.pid !== undefined) return;  // a failed kill() of a process that is gone
      this._fail(error);
      this._finish();
    });
    child.stderr.setEncoding('utf8').on('data', (text) => this._onStderr(text));
    child.on('close', (code, signal) => {
      if (child.pid !== undefined) this._onExit(code, signal);
    });
    if (child.pid !== undefined) {
      this._later(this._connectTimeout, () => {
        if (this._connection || this._exit) return;
        this._fail(new HelperError(`the helper did not connect within ${this._connectTimeout} ms`));
        this.stop();
      });
    }
  }

  _onStderr(text) {
    this._stderr = (this._stderr + text).slice(-STDERR_TAIL_CHARS);
    const lines = (this._stderrLine + text).split('\n');
    this._stderrLine = lines.pop();
    for (const line of lines)
      this.emit('log', line);
  }

  _onConnection(socket) {
    if (this._connection || this._ended) {
      socket.destroy();
      return;
    }
    this._connection = socket;
    // Nobody else is to connect: the listener, its socket file and the folder can go.
    this._closeServer();
    this._removeFolder();
    socket.on('data', (chunk) => {
      try {
        this._parser.push(chunk);
      } catch (error) {
        if (!(error instanceof FrameError)) throw error;
        this._fail(error);
        socket.destroy();
        this.stop();
      }
    });
    socket.on('end', () => {
      try {
        this._parser.end();
      } catch (error) {
        if (!(error instanceof FrameError)) throw error;
        this._fail(error);
      }
    });
    socket.on('error', (error) => {
      this._fail(error);
      this.stop();
    });
    socket.on('close', () => {
      this._connectionClosed = true;
      // A helper that closed its end is on its way out; one that lingers is made to go.
      if (!this._exit) this._later(STOP_GRACE_MS, () => this._signal('SIGKILL'));
      this._maybeFinish();
    });
    this._updateFlow();
  }

  _onFrame(frame) {
    if (frame.type === 'event') {
      if (frame.event.event === 'stopped') this._sawStopped = true;
      this._deliver(frame);
      this.emit('event', frame.event);
    } else {
      this._deliver(frame);
      this.emit(frame.type, frame.data);
    }
  }

  _deliver(item) {
    for (const queue of this._queues)
      queue.push(item);
  }

  _onExit(code, signal) {
    this._exit = {code, signal};
    if (this._connection) {
      this._maybeFinish();
      return;
    }
    // A connection made just before the exit may still wait to be accepted: give the event
    // loop a turn to take it.
    setImmediate(
        () => setImmediate(() => {
          if (this._connection) return;
          if (!this._stopRequested) {
            const words = lastWords(this._stderr + this._stderrLine);
            this._fail(
                new HelperError(
                    `the helper ${describeEnd(code, signal)} before it connected${
                        words ? `: ${words}` : ''}`,
                    {code, signal, stderr: this._stderr},
                    ),
            );
          }
          this._finish();
        }),
    );
  }

  _maybeFinish() {
    if (!this._exit || !this._connectionClosed) return;
    if (!this._sawStopped) {
      const {code, signal} = this._exit;
      this._fail(
          new HelperError(`the helper ${describeEnd(code, signal)} without sending "stopped"`, {
            code,
            signal,
            stderr: this._stderr,
          }),
      );
    }
    this._finish();
  }

  _fail(error) {
    if (this.error || this._ended) return;
    this.error = error;
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  _finish() {
    if (this._ended) return;
    this._ended = true;
    for (const timer of this._timers)
      clearTimeout(timer);
    this._timers.clear();
    if (this._connection) this._connection.destroy();
    this._closeServer();
    this._removeFolder();
    if (this._stderrLine) this.emit('log', this._stderrLine);
    for (const queue of this._queues)
      queue.end(this.error);
    this._queues.clear();
    const result = {
      code: this._exit ? this._exit.code : null,
      signal: this._exit ? this._exit.signal : null
    };
    if (this.error) result.error = this.error;
    this._resolveExited(result);
  }

  _closeServer() {
    if (!this._server) return;
    this._server.close();  // removes the socket file
    this._server = null;
  }

  _removeFolder() {
    if (!this._folder) return;
    fs.rmSync(this._folder, {recursive: true, force: true});
    unwatch(this._folder);
    this._folder = null;
  }

  _signal(name) {
    const child = this._child;
    if (child && child.exitCode === null && child.signalCode === null) child.kill(name);
  }

  _later(ms, work) {
    const timer = setTimeout(() => {
      this._timers.delete(timer);
      work();
    }, ms);
    this._timers.add(timer);
  }

  _updateFlow() {
    if (!this._connection) return;
    let longest = 0;
    for (const queue of this._queues)
      longest = Math.max(longest, queue.items.length);
    if (!this._paused && longest >= QUEUE_HIGH) {
      this._paused = true;
      this._connection.pause();
    } else if (this._paused && longest <= QUEUE_LOW) {
      this._paused = false;
      this._connection.resume();
    }
  }
}

function bundleArgs(bundles) {
  if (bundles === undefined) return [];
  const list = typeof bundles === 'string' ? bundles : bundles.join(',');
  return ['--bundles', list];
}

/** Reports which matching applications use audio; `interval` is seconds between scans. */
function detect(options = {}) {
  const args = bundleArgs(options.bundles);
  if (options.interval !== undefined) args.push('--interval', String(options.interval));
  return new Session('detect', args, options);
}

/**
 * Streams the audio that the matching applications play; with `microphone`, also the default
 * input's, echo-cancelled unless `echoCancel` is false.
 */
function capture(options = {}) {
  const args = bundleArgs(options.bundles);
  if (options.microphone) {
    args.push('--microphone');
    // Matters only with the microphone; the helper's default is on.
    if (options.echoCancel === false) args.push('--echo-cancel', 'off');
  }
  if (options.matchedOnly) args.push('--matched-only');
  return new Session('capture', args, options);
}

module.exports = {
  check,
  permission,
  detect,
  capture,
  Session,
  FrameParser,
  FrameError,
  HelperError,
  SAMPLE_RATE,
};
