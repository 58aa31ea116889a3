'use strict';

// The client against the real program (and the private PipeWire instance, where the tests
// need audio) and against fake helpers that break the rules. After every test the session's
// private folder must be gone.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {afterEach, describe, test} = require('node:test');

const client = require('..');
const {
  HELPER,
  PIPEWIRE_RUNTIME_DIR,
  work,
  assertNoLeftovers,
  pipewireEnv,
  startToneApp,
  startVirtualInput,
  amplitude,
  fakeHelper,
} = require('./support');

// A bound for anything that should end by itself, so that a fault fails instead of hanging.
const TIMEOUT = {
  timeout: 60000
};
const needsPipewire = {
  ...TIMEOUT,
  skip: !PIPEWIRE_RUNTIME_DIR && 'needs VASKEREL_PIPEWIRE_RUNTIME_DIR'
};

afterEach(assertNoLeftovers);

/** An environment with no audio server at all. */
function serverlessEnv() {
  const folder = fs.mkdtempSync(path.join(work, 'no-server-'));
  return pipewireEnv(folder);
}

/** The first event that satisfies `predicate`; rejects if the session ends first. */
function until(session, predicate) {
  return new Promise((resolve, reject) => {
    const onEvent = (event) => {
      if (!predicate(event)) return;
      session.off('event', onEvent);
      resolve(event);
    };
    session.on('event', onEvent);
    session.exited.then(
        (end) =>
            reject(new Error(`the session ended first: ${JSON.stringify(end)} ${end.error || ''}`)),
    );
  });
}

const plays = (pid) => (event) =>
    event.event === 'processes' && event.active.some((p) => p.pid === pid && p.output);

/** Waits, with the client's own detect, until the fake application `app` plays. */
async function waitUntilPlaying(name, app) {
  const session =
      client.detect({bundles: [name], interval: 0.1, helper: HELPER, env: pipewireEnv()});
  await until(session, plays(app.pid));
  assert.deepEqual(await session.stop(), {code: 0, signal: null});
}

describe('check and permission', () => {
  test('check and permission print what the program says', TIMEOUT, async () => {
    const checked = await client.check({helper: HELPER});
    assert.equal(checked.protocol, 1);
    assert.equal(typeof checked.tap_supported, 'boolean');
    assert.ok(Number.isInteger(checked.pid) && checked.pid !== process.pid);

    const permitted = await client.permission({helper: HELPER, request: true, timeout: 5});
    assert.equal(permitted.protocol, 1);
    assert.equal(permitted.asked, false);  // Linux has nothing to ask
    assert.equal(typeof permitted.system_audio, 'string');

    const refused = await client.permission({helper: HELPER, timeout: 0})
                        .then(
                            () => assert.fail('a timeout of 0 was accepted'),
                            (error) => error,
                        );
    assert.ok(refused instanceof client.HelperError);
    assert.equal(refused.exitCode, 64);
    assert.match(
        refused.message,
        /permission exited with status 64: --timeout needs seconds between 1 and 600/);
  });

  test('the options become the command line', TIMEOUT, async () => {
    const echo =
        fakeHelper('echo-helper', 'console.log(JSON.stringify({ argv: process.argv.slice(2) }));');
    const cases = [
      [{}, ['permission']],
      [{request: true}, ['permission', '--request']],
      [{request: false, timeout: 30}, ['permission', '--timeout', '30']],
      [{request: true, timeout: 2.5}, ['permission', '--request', '--timeout', '2.5']],
    ];
    for (const [options, argv] of cases) {
      assert.deepEqual(
          await client.permission({...options, helper: echo}), {argv}, JSON.stringify(options));
    }
    assert.deepEqual(await client.check({helper: echo}), {argv: ['check']});
  });

  test(
      'the helper: the option, the platform package, $VASKEREL_AUDIO_HELPER, the PATH',
      TIMEOUT, async (t) => {
        const saved = process.env.VASKEREL_AUDIO_HELPER;
        t.after(() => {
          if (saved === undefined)
            delete process.env.VASKEREL_AUDIO_HELPER;
          else
            process.env.VASKEREL_AUDIO_HELPER = saved;
        });
        // Each helper says which one it is.
        const root = fs.mkdtempSync(path.join(work, 'lookup-'));
        const helper = (file, who) => {
          fs.mkdirSync(path.dirname(file), {recursive: true});
          fs.writeFileSync(file, `#!${process.execPath}\nconsole.log('{"who":"${who}"}');\n`);
          fs.chmodSync(file, 0o755);
          return file;
        };
        const option = helper(path.join(root, 'option', 'vaskerel-audio'), 'option');
        const variable = helper(path.join(root, 'variable', 'vaskerel-audio'), 'variable');
        const bin = path.dirname(helper(path.join(root, 'bin', 'vaskerel-audio'), 'path'));
        const platform = `vaskerel-audio-linux-${process.arch}`;
        // A copy of the client in node_modules of `app`, beside its platform package when
        // `binary` names where that package's program goes.
        const install = (app, binary) => {
          const modules = path.join(root, app, 'node_modules');
          fs.mkdirSync(path.join(modules, 'vaskerel-audio'), {recursive: true});
          for (const file of ['index.js', 'package.json'])
            fs.copyFileSync(path.join(__dirname, '..', file),
                            path.join(modules, 'vaskerel-audio', file));
          if (binary !== undefined) {
            fs.mkdirSync(path.join(modules, platform), {recursive: true});
            fs.writeFileSync(path.join(modules, platform, 'package.json'),
                             JSON.stringify({name: platform, version: '0.0.0'}));
            if (binary) helper(path.join(root, binary), 'platform');
          }
          return require(path.join(modules, 'vaskerel-audio'));
        };
        const bare = install('bare');
        const program = `node_modules/${platform}/bin/vaskerel-audio`;
        const packaged = install('packaged', `packaged/${program}`);
        // Electron: the package lies in app.asar, its files in the app.asar.unpacked twin.
        const unpacked = install('resources/app.asar', `resources/app.asar.unpacked/${program}`);
        const packedOnly = install('packed/app.asar', '');
        const none = 'no helper program: vaskerel-audio is not on the PATH and ' +
            'VASKEREL_AUDIO_HELPER is not set';
        const missingPlatform = `${none}; the platform package ${platform} is not installed`;
        const noProgram = `${none}; the platform package ${platform} has no program at ${
            path.join(root, 'packed', 'app.asar.unpacked', 'node_modules', platform, 'bin',
                      'vaskerel-audio')}`;
        const everywhere = {env: {PATH: bin}, variable};
        const cases = [
          ['the option first', packaged, {...everywhere, helper: option}, 'option'],
          ['then the platform package', packaged, everywhere, 'platform'],
          ['its unpacked twin in Electron', unpacked, everywhere, 'platform'],
          ['then the variable', bare, everywhere, 'variable'],
          ['then the PATH', bare, {env: {PATH: `/nonexistent:${bin}`}}, 'path'],
          ['the PATH of the env option', bare, {env: {PATH: '/nonexistent'}}, missingPlatform],
          ['a package in app.asar alone', packedOnly, {env: {PATH: '/nonexistent'}}, noProgram],
        ];
        for (const [name, client, {variable: named, ...options}, expected] of cases) {
          if (named === undefined)
            delete process.env.VASKEREL_AUDIO_HELPER;
          else
            process.env.VASKEREL_AUDIO_HELPER = named;
          const outcome = await client.check(options).then(
              (result) => result.who, (error) => error.message);
          assert.equal(outcome, expected, name);
        }
        // Not found: the same error, a start error of the session like any other.
        delete process.env.VASKEREL_AUDIO_HELPER;
        const session = bare.capture({env: {PATH: '/nonexistent'}});
        const errors = [];
        session.on('error', (error) => errors.push(error));
        const end = await session.exited;
        assert.ok(end.error instanceof bare.HelperError);
        assert.equal(end.error.message, missingPlatform);
        assert.deepEqual(errors, [end.error]);
        assertNoLeftovers();
        // A helper named but missing is not looked for elsewhere.
        await assert.rejects(client.check({helper: path.join(work, 'missing-helper')}),
                             {code: 'ENOENT'});
      });
});

describe('sessions', () => {
  test(
      'a capture of a fake application: its tone in the frames, then "stopped"', needsPipewire,
      async (t) => {
        const name = 'node-test-tone';
        const {app} = startToneApp(t, name, 1000, 0.5);
        await waitUntilPlaying(name, app);

        const session = client.capture({bundles: [name], helper: HELPER, env: pipewireEnv()});
        const events = [];
        const frames = [];
        let bytes = 0;
        for await (const item of session) {
          if (item.type === 'event') {
            events.push(item.event);
          } else {
            frames.push(item.data);
            bytes += item.data.length;
            if (bytes >= 2 * client.SAMPLE_RATE) session.stop();  // one second
          }
        }
        const end = await session.exited;
        assert.deepEqual(end, {code: 0, signal: null});
        assert.equal(session.error, undefined);

        assert.deepEqual(events.map((e) => e.event), ['ready', 'started', 'stopped']);
        assert.deepEqual(events[0].bundles, [name]);
        assert.deepEqual(events[1].processes, [app.pid]);
        assert.equal(events[2].reason, 'SIGTERM');
        // Whole 100 ms frames; only the last may be shorter.
        frames.slice(0, -1).forEach((data) => assert.equal(data.length, 3200));

        const pcm = Buffer.concat(frames);
        const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length / 2).slice(-4000);
        const level = amplitude(samples, 1000);
        // The app plays 0.5 of full scale; swapped bytes or a wrong scale would not.
        assert.ok(Math.abs(20 * Math.log10(level / 0.5)) <= 1, `the tone's level is ${level}`);
        assert.ok(amplitude(samples, 440) < 0.01);
      });

  test(
      'matchedOnly: "waiting" while nothing matches, then "started" and frames once it plays',
      needsPipewire, async (t) => {
        const name = 'node-test-matched-only';
        const session = client.capture(
            {bundles: [name], matchedOnly: true, helper: HELPER, env: pipewireEnv()});
        const events = [];
        session.on('event', (event) => events.push(event));
        const waiting = await until(session, (e) => e.event === 'waiting');
        assert.deepEqual(
            waiting, {event: 'waiting', stage: 'process_list', seconds: 0, bundles: [name]});

        const {app} = startToneApp(t, name, 1000, 0.5);
        const started = await until(session, (e) => e.event === 'started');
        assert.equal(started.source, 'process');
        assert.deepEqual(started.processes, [app.pid]);
        const sizes = [];
        await new Promise((resolve) => session.on('audio', (data) => {
          if (sizes.push(data.length) === 5) resolve();
        }));
        assert.deepEqual(await session.stop(), {code: 0, signal: null});
        assert.deepEqual(sizes.slice(0, 5), Array(5).fill(3200));
        // Nothing was captured before the application came: no global capture first.
        assert.deepEqual(events.map((e) => e.event), ['ready', 'waiting', 'started', 'stopped']);
      });

  test('detect reports the fake application, then its going', needsPipewire, async (t) => {
    const name = 'node-test-detect';
    const {app, gone} = startToneApp(t, name, 440, 0.2);
    const session =
        client.detect({bundles: [name], interval: 0.1, helper: HELPER, env: pipewireEnv()});
    const events = [];
    session.on('event', (event) => events.push(event));
    const logs = [];
    session.on('log', (line) => logs.push(line));

    await until(session, plays(app.pid));
    // Connected: its socket file and private folder are gone while the session runs.
    assertNoLeftovers();
    app.kill('SIGTERM');
    await gone;
    await until(
        session, (e) => e.event === 'processes' && !e.active.some((p) => p.pid === app.pid));
    assert.deepEqual(await session.stop(), {code: 0, signal: null});

    assert.deepEqual(events[0], {
      event: 'ready',
      mode: 'detect',
      pid: session.pid,
      protocol: 1,
      bundles: [name],
    });
    assert.deepEqual(events.at(-1), {event: 'stopped', reason: 'SIGTERM'});
    // The helper's standard error, line by line.
    assert.ok(logs.length > 0);
    logs.forEach((line) => assert.ok(line.startsWith(`[vaskerel-audio ${session.pid}] `), line));
  });

  test(
      'stop() at once, before the helper connected, ends the session quietly', TIMEOUT,
      async () => {
        const session = client.detect({helper: HELPER, env: serverlessEnv()});
        session.on('error', (error) => assert.fail(error));
        const end = await session.stop();
        assert.equal(end.error, undefined);
        assert.equal(await session.exited, end);
      });

  test(
      'a helper that cannot be started: an error, a resolved exited, however one listens', TIMEOUT,
      async () => {
        const missing = path.join(work, 'missing-helper');
        const ways = {
          'an error listener': async (session) => {
            const seen = [];
            session.on('error', (error) => seen.push(error));
            const end = await session.exited;
            assert.deepEqual(seen, [end.error]);
          },
          'an async iterator': async (session) => {
            await assert.rejects(async () => {
              for await (const item of session)
                assert.fail(`got ${JSON.stringify(item)}`);
            }, {code: 'ENOENT'});
          },
          'no listener at all': async () => {},
        };
        for (const [way, observe] of Object.entries(ways)) {
          const session = client.capture({helper: missing});
          await observe(session);
          const end = await session.exited;
          assert.equal(end.error.code, 'ENOENT', way);
          assert.deepEqual({code: end.code, signal: end.signal}, {code: null, signal: null}, way);
          assert.equal(session.error, end.error, way);
          assertNoLeftovers();
        }
      });

  test(
      'a helper that exits before it connects: its own message in the error', TIMEOUT, async () => {
        const session = client.detect({interval: 0, helper: HELPER});
        const end = await session.exited;
        assert.equal(end.code, 64);
        assert.ok(end.error instanceof client.HelperError);
        assert.match(
            end.error.message,
            /exited with status 64 before it connected: --interval needs seconds/);
      });

  test('a helper killed mid-stream ends the session with the signal', TIMEOUT, async () => {
    const session = client.detect({helper: HELPER, env: serverlessEnv()});
    const events = [];
    session.on('event', (event) => events.push(event));
    const errors = [];
    session.on('error', (error) => errors.push(error));
    const ready = await until(session, (e) => e.event === 'ready');
    process.kill(ready.pid, 'SIGKILL');
    const end = await session.exited;
    assert.deepEqual({code: end.code, signal: end.signal}, {code: null, signal: 'SIGKILL'});
    assert.deepEqual(errors, [end.error]);
    assert.match(end.error.message, /the helper ended by SIGKILL without sending "stopped"/);
    assert.ok(!events.some((e) => e.event === 'stopped'));
  });

  test('a helper that breaks the protocol ends the session with an error', TIMEOUT, async () => {
    const ready = '{"event":"ready"}';
    const header = (type, length) =>
        `'${type}' + String.fromCharCode(0, 0, ${length >> 8}, ${length & 255})`;
    const cases = [
      {
        name: 'an unknown frame type',
        // It stays after its socket closes, so that only the session's SIGTERM ends it.
        body: `const c = net.connect(socketPath, () => c.write(Buffer.from(${
            header('J', ready.length)} + '${ready}' + 'X0000', 'latin1')));
c.on('error', () => {});
setInterval(() => {}, 1000);`,
        error: new RegExp(`malformed frame at byte ${5 + ready.length}: unknown frame type 0x58`),
        end: {code: null, signal: 'SIGTERM'},  // the session stopped it
        events: [{event: 'ready'}],
      },
      {
        name: 'a frame cut short',
        body: `const c = net.connect(socketPath, () => c.end(Buffer.from(${
            header('A', 3200)} + 'ab', 'latin1'), () => process.exit(0)));`,
        error: /malformed frame at byte 0: the stream ended inside a frame \(7 of 3205 bytes\)/,
        end: {code: 0, signal: null},
        events: [],
      },
      {
        name: 'no connection',
        body: 'setInterval(() => {}, 1000);',
        connectTimeout: 300,
        error: /the helper did not connect within 300 ms/,
        end: {code: null, signal: 'SIGTERM'},
        events: [],
      },
    ];
    for (const {name, body, connectTimeout, error, end, events} of cases) {
      const helper = fakeHelper(`fake-${name.replaceAll(' ', '-')}`, body);
      const session = client.capture({helper, connectTimeout});
      const seen = [];
      session.on('event', (event) => seen.push(event));
      const errors = [];
      session.on('error', (e) => errors.push(e));
      const result = await session.exited;
      assert.match(String(result.error), error, name);
      assert.deepEqual(errors, [result.error], name);
      assert.deepEqual({code: result.code, signal: result.signal}, end, name);
      assert.deepEqual(seen, events, name);
      assertNoLeftovers();
    }
  });
});

describe('the microphone', () => {
  // Sends "ready" with its arguments, then two 100 ms frames of each kind it was asked for
  // (samples k + 1 for the other side, -(k + 1) for the microphone), a "microphone" event
  // between them, and "stopped".
  const helper = fakeHelper('fake-microphone', `
const argv = process.argv.slice(2);
const frame = (type, payload) => {
  const header = Buffer.alloc(5);
  header.write(type, 0, 'latin1');
  header.writeUInt32BE(payload.length, 1);
  return Buffer.concat([header, payload]);
};
const json = (fields) => frame('J', Buffer.from(JSON.stringify(fields)));
const pcm = (value) => {
  const data = Buffer.alloc(3200);
  for (let i = 0; i < 1600; i++) data.writeInt16LE(value, 2 * i);
  return data;
};
const microphone = argv.includes('--microphone');
const state = {available: true, channels: 1, echo_cancel: true, muted: true,
               name: 'Built-in Audio', rate: 48000};
const stream = [json({event: 'ready', argv})];
for (let k = 0; k < 2; k++) {
  stream.push(frame('A', pcm(k + 1)));
  if (microphone) stream.push(frame('M', pcm(-(k + 1))));
  if (microphone && k === 0) {
    stream.push(json({event: 'microphone', change: 'muted', microphone: state}));
  }
}
stream.push(json({event: 'stopped', reason: 'SIGTERM'}));
const c = net.connect(socketPath, () => c.end(Buffer.concat(stream), () => process.exit(0)));`);

  const first = (data) => data.readInt16LE(0);

  test('the options become arguments; each kind of frame reaches its own place', TIMEOUT,
       async () => {
         const cases = [
           [{}, []],
           [{echoCancel: false}, []],  // without the microphone it changes nothing
           [{microphone: true}, ['--microphone']],
           [{microphone: true, echoCancel: true}, ['--microphone']],
           [{microphone: true, echoCancel: false}, ['--microphone', '--echo-cancel', 'off']],
           [{microphone: true, bundles: ['zoom']}, ['--bundles', 'zoom', '--microphone']],
           [{matchedOnly: true}, ['--matched-only']],
           [{matchedOnly: false, bundles: 'a,b'}, ['--bundles', 'a,b']],
           [{bundles: [], microphone: true, matchedOnly: true},
            ['--bundles', '', '--microphone', '--matched-only']],
         ];
         for (const [options, args] of cases) {
           const seen = JSON.stringify(options);
           const session = client.capture({...options, helper});
           const heard = {event: [], audio: [], microphone: []};
           for (const name of Object.keys(heard))
             session.on(name, (item) => heard[name].push(item));
           const items = [];
           for await (const item of session)
             items.push(item.type === 'event' ? `event ${item.event.event}` :
                                                `${item.type} ${first(item.data)}`);
           const end = await session.exited;
           assert.deepEqual(end, {code: 0, signal: null}, seen);
           const argv = heard.event[0].argv;
           assert.deepEqual(argv.slice(0, 2), ['capture', '--socket'], seen);
           assert.deepEqual(argv.slice(3), args, seen);

           const microphone = options.microphone === true;
           // Stream order, frame k of each kind side by side, the event in its place.
           assert.deepEqual(items, microphone ?
               ['event ready', 'audio 1', 'microphone -1', 'event microphone', 'audio 2',
                'microphone -2', 'event stopped'] :
               ['event ready', 'audio 1', 'audio 2', 'event stopped'], seen);
           // A listener of 'audio' alone never hears the microphone.
           assert.deepEqual(heard.audio.map(first), [1, 2], seen);
           assert.deepEqual(heard.microphone.map(first), microphone ? [-1, -2] : [], seen);
           heard.audio.concat(heard.microphone).forEach((data) => assert.equal(data.length, 3200));
           if (microphone) {
             assert.deepEqual(heard.event[1], {
               event: 'microphone',
               change: 'muted',
               microphone: {
                 available: true,
                 channels: 1,
                 echo_cancel: true,
                 muted: true,
                 name: 'Built-in Audio',
                 rate: 48000,
               },
             }, seen);
           }
           assertNoLeftovers();
         }
         // detect: the helper's own bundles and interval unless given.
         for (const [options, args] of [[{}, []],
                                         [{bundles: ['zoom'], interval: 0.5, matchedOnly: true},
                                          ['--bundles', 'zoom', '--interval', '0.5']]]) {
           const session = client.detect({...options, helper});
           const ready = await new Promise((resolve) => session.once('event', resolve));
           await session.exited;
           assert.deepEqual(ready.argv.slice(0, 2), ['detect', '--socket']);
           assert.deepEqual(ready.argv.slice(3), args, JSON.stringify(options));
         }
       });

  test('a capture with a virtual microphone: each tone in its own frames, in step',
       needsPipewire, async (t) => {
         await startVirtualInput(t, 'node-test-input', 'Node Test Microphone', 600, 0.4);
         const name = 'node-test-mic-app';
         const {app} = startToneApp(t, name, 1000, 0.5);
         await waitUntilPlaying(name, app);

         // Off: the canceller's noise suppression would wear a steady tone down.
         const session = client.capture(
             {bundles: [name], microphone: true, echoCancel: false, helper: HELPER,
              env: pipewireEnv()});
         const events = [];
         const frames = {audio: [], microphone: []};
         const bytes = (kind) => frames[kind].reduce((sum, data) => sum + data.length, 0);
         for await (const item of session) {
           if (item.type === 'event') {
             events.push(item.event);
             continue;
           }
           frames[item.type].push(item.data);
           // one second of each
           if (Math.min(bytes('audio'), bytes('microphone')) >= 2 * client.SAMPLE_RATE) {
             session.stop();
           }
         }
         assert.deepEqual(await session.exited, {code: 0, signal: null});
         assert.equal(session.error, undefined);

         assert.deepEqual(events.map((e) => e.event), ['ready', 'started', 'stopped']);
         assert.deepEqual(events[1].processes, [app.pid]);
         const {available, name: input, echo_cancel: echoCancel} = events[1].microphone;
         assert.deepEqual([available, input, echoCancel], [true, 'Node Test Microphone', false]);
         assert.ok(Math.abs(frames.audio.length - frames.microphone.length) <= 1,
                   `${frames.audio.length} audio frames, ${frames.microphone.length} microphone`);
         // The last quarter of a second of each: its own tone, not the other one.
         for (const [kind, own, other, level] of [['audio', 1000, 600, 0.5],
                                                  ['microphone', 600, 1000, 0.4]]) {
           const pcm = Buffer.concat(frames[kind]);
           const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length / 2).slice(-4000);
           const heard = amplitude(samples, own);
           assert.ok(Math.abs(20 * Math.log10(heard / level)) <= 1, `${kind}: level ${heard}`);
           assert.ok(amplitude(samples, other) < 0.01, kind);
         }
       });
});
