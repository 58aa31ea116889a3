'use strict';

// What the tests of the client share: the program, the private PipeWire instance, fake
// applications and a private temporary folder in which a session's leftovers would show.
//
// VASKEREL_AUDIO names the program (default: build/vaskerel-audio of the project);
// VASKEREL_PIPEWIRE_RUNTIME_DIR the folder of a running private PipeWire instance
// (scripts/pipewire-headless), without which the tests that need real audio are skipped.

const assert = require('node:assert/strict');
const {spawn, execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {once} = require('node:events');

const HELPER = path.resolve(
    process.env.VASKEREL_AUDIO || path.join(__dirname, '..', '..', '..', 'build', 'vaskerel-audio'),
);
const PIPEWIRE_RUNTIME_DIR = process.env.VASKEREL_PIPEWIRE_RUNTIME_DIR;

// Everything of a test file lives here; TMPDIR points into it, so that the sessions' private
// folders land where a test can see what is left.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vaskerel-node-test-'));
// An empty runtime folder of our own: without one, libpulse (the helper's PulseAudio probe)
// would make its runtime folder in TMPDIR and link it from the user's ~/.config/pulse.
const runtime = path.join(work, 'runtime');
fs.mkdirSync(runtime, {mode: 0o700});
process.env.XDG_RUNTIME_DIR = runtime;
const baseEnv = {...process.env};
delete baseEnv.VASKEREL_AUDIO_HELPER;
const tmp = path.join(work, 'tmp');
fs.mkdirSync(tmp);
process.env.TMPDIR = tmp;
process.on('exit', () => fs.rmSync(work, {recursive: true, force: true}));

function assertNoLeftovers() {
  assert.deepEqual(fs.readdirSync(tmp), [], 'a session left its folder behind');
}

/** The environment of a PipeWire client of the server in `runtimeDir`. */
function pipewireEnv(runtimeDir = PIPEWIRE_RUNTIME_DIR) {
  const env = {...baseEnv, XDG_RUNTIME_DIR: runtimeDir, PIPEWIRE_RUNTIME_DIR: runtimeDir};
  delete env.PIPEWIRE_REMOTE;
  return env;
}

function wavFile(file, frequency, level, seconds, channels = 2) {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 2 * channels);
  for (let i = 0; i < frames; i++) {
    const sample = Math.round(level * 32767 * Math.sin((2 * Math.PI * frequency * i) / rate));
    for (let c = 0; c < channels; c++) data.writeInt16LE(sample, 2 * (channels * i + c));
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);  // PCM
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2 * channels, 28);
  header.writeUInt16LE(2 * channels, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

/**
 * A fake application: a copy of pw-cat under `name`, playing a stereo tone at `level` of full
 * scale for 30 s. Ends with the test (`t.after`).
 */
function startToneApp(t, name, frequency, level) {
  const folder = fs.mkdtempSync(path.join(work, 'app-'));
  const program = path.join(folder, name);
  const pwCat = execFileSync('sh', ['-c', 'command -v pw-cat'], {encoding: 'utf8'}).trim();
  fs.copyFileSync(pwCat, program);
  fs.chmodSync(program, 0o755);
  const tone = path.join(folder, `${name}.wav`);
  wavFile(tone, frequency, level, 30);
  const app = spawn(program, ['--playback', tone], {env: pipewireEnv(), stdio: 'ignore'});
  const gone = once(app, 'exit');
  t.after(async () => {
    app.kill('SIGTERM');
    await gone;
  });
  return {app, gone};
}

function pipewireTool(...argv) {
  return execFileSync(argv[0], argv.slice(1), {env: pipewireEnv(), encoding: 'utf8'});
}

/** Polls `condition` until it holds; throws after `seconds`. */
async function waitFor(condition, what, seconds = 10) {
  const end = Date.now() + 1000 * seconds;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`${what} within ${seconds} s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * A virtual microphone `name` on the private PipeWire, made the default input and fed a mono
 * tone at `level` of full scale for 30 s. The node stays (the server is shared, and a destroyed
 * node can take the session manager down); the feeder ends with the test (`t.after`).
 * WirePlumber routes no playback stream into a source, so the feeder is linked by hand; its
 * wpctl refuses a virtual node as the default, so the metadata is set as wpctl would.
 */
async function startVirtualInput(t, name, description, frequency, level) {
  if (!pipewireTool('pw-cli', 'ls', 'Node').includes(`node.name = "${name}"`)) {
    pipewireTool('pw-cli', 'create-node', 'adapter',
                 `{ factory.name=support.null-audio-sink node.name=${name} ` +
                     `node.description="${description}" media.class=Audio/Source/Virtual ` +
                     'object.linger=true audio.position=[MONO] audio.rate=48000 }');
  }
  pipewireTool('pw-metadata', '-n', 'default', '0', 'default.configured.audio.source',
               JSON.stringify({name}), 'Spa:String:JSON');
  await waitFor(() => pipewireTool('pw-metadata', '-n', 'default', '0', 'default.audio.source')
                          .includes(`"name":"${name}"`),
                `${name} became no default input`);

  const folder = fs.mkdtempSync(path.join(work, 'input-'));
  const tone = path.join(folder, `${name}.wav`);
  wavFile(tone, frequency, level, 30, 1);
  const feederName = `${name}.feeder`;
  const feeder = spawn(
      'pw-cat', ['--playback', '-P', `{ node.name=${feederName} node.autoconnect=false }`, tone],
      {env: pipewireEnv(), stdio: 'ignore'});
  const gone = once(feeder, 'exit');
  t.after(async () => {
    feeder.kill('SIGTERM');
    await gone;
  });
  let port;
  await waitFor(() => {
    port = pipewireTool('pw-link', '-o').split('\n').find((p) => p.startsWith(`${feederName}:`));
    return port !== undefined;
  }, `${feederName} had no output port`);
  pipewireTool('pw-link', port.trim(), `${name}:input_MONO`);
  return feeder;
}

/** Peak amplitude (1.0 = full scale) of a sine at `frequency`: one Hann-windowed DFT bin. */
function amplitude(samples, frequency, rate = 16000) {
  const n = samples.length;
  let re = 0;
  let im = 0;
  let windowSum = 0;
  for (let i = 0; i < n; i++) {
    const window = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const phase = (2 * Math.PI * frequency * i) / rate;
    re += window * samples[i] * Math.cos(phase);
    im -= window * samples[i] * Math.sin(phase);
    windowSum += window;
  }
  return (2 * Math.hypot(re, im)) / windowSum / 32768;
}

/** A helper of our own making: a Node script that runs `body` (with `socketPath` in scope). */
function fakeHelper(name, body) {
  const file = path.join(work, name);
  fs.writeFileSync(
      file,
      `#!${process.execPath}\n` +
          `const net = require('node:net');\n` +
          `const socketPath = process.argv[process.argv.indexOf('--socket') + 1];\n` +
          `${body}\n`,
  );
  fs.chmodSync(file, 0o700);
  return file;
}

module.exports = {
  HELPER,
  PIPEWIRE_RUNTIME_DIR,
  work,
  tmp,
  baseEnv,
  assertNoLeftovers,
  pipewireEnv,
  startToneApp,
  startVirtualInput,
  amplitude,
  fakeHelper,
};
