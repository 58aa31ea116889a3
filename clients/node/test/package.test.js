'use strict';

// The packages as an application gets them: scripts/npm-pack packs the client and this
// machine's platform package around the program (VASKEREL_AUDIO) into VASKEREL_NODE_PACK_DIR
// (the build tree under CTest; a temporary folder otherwise); npm installs both offline into
// an application of its own, skipping the other platform's package; and a capture through
// the installed copy, with no helper on the PATH nor in $VASKEREL_AUDIO_HELPER, runs the
// platform package's program and gets the fake application's tone from the private PipeWire.

const assert = require('node:assert/strict');
const {execFile} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {promisify} = require('node:util');
const {test} = require('node:test');

const client = require('..');
const {HELPER, PIPEWIRE_RUNTIME_DIR, work, baseEnv, pipewireEnv, startToneApp, amplitude} =
    require('./support');

const run = promisify(execFile);
const root = path.join(__dirname, '..', '..', '..');
const platforms = {x64: 'vaskerel-audio-linux-x64', arm64: 'vaskerel-audio-linux-arm64'};
const platform = platforms[process.arch];
const {version} = require('../package.json');

const skip = (!platform && `no platform package for ${process.arch}`) ||
    (!PIPEWIRE_RUNTIME_DIR && 'needs VASKEREL_PIPEWIRE_RUNTIME_DIR');

// Runs in the application's folder: a capture of `name`, one second of audio once it captures
// the application (a capture that began before the application played starts global).
const captureScript = (name) => `
const fs = require('node:fs');
const session = require('vaskerel-audio').capture({bundles: [${JSON.stringify(name)}]});
const events = [];
const frames = [];
let program;
session.on('event', (e) => {
  events.push(e);
  if (e.event === 'ready') program = fs.readlinkSync('/proc/' + e.pid + '/exe');
});
session.on('audio', (pcm) => {
  if (!events.some((e) => e.event === 'started' && e.source === 'process')) return;
  frames.push(pcm);
  if (frames.length === 10) session.stop();
});
session.exited.then((end) => console.log(JSON.stringify({
  end: {code: end.code, signal: end.signal, error: end.error ? end.error.message : null},
  program, events, sizes: frames.map((pcm) => pcm.length),
  pcm: Buffer.concat(frames).toString('base64'),
})));`;

test('the packed client and platform package install offline and capture', {skip, timeout: 180000},
     async (t) => {
       const parent = process.env.VASKEREL_NODE_PACK_DIR || work;
       fs.mkdirSync(parent, {recursive: true});
       const dest = fs.mkdtempSync(path.join(parent, 'pack-'));
       t.after(() => fs.rmSync(dest, {recursive: true, force: true}));
       // npm's cache, log and settings stay in here, and a registry that cannot be reached shows
       // that nothing is fetched.
       const env = {
         ...baseEnv,
         npm_config_cache: path.join(dest, 'npm-cache'),
         npm_config_userconfig: path.join(dest, 'npmrc'),
         npm_config_registry: 'http://127.0.0.1:9/',
         npm_config_update_notifier: 'false',
       };

       // The program without its debugging sections packs in a third of the time.
       const program = path.join(dest, 'vaskerel-audio');
       await run('strip', ['--strip-debug', '-o', program, HELPER]);
       const binaries = process.arch === 'x64' ? [program] : ['-', program];
       const {stdout} =
           await run(path.join(root, 'scripts', 'npm-pack'), [dest, ...binaries], {env});
       const tarballs = stdout.trim().split('\n');
       assert.deepEqual(tarballs.map((file) => path.relative(dest, file)),
                        [`${platform}-${version}.tgz`, `vaskerel-audio-${version}.tgz`]);
       const listing = async (tarball) => (await run('tar', ['tzvf', tarball])).stdout;
       const names = (text) => text.split('\n').filter(Boolean).map((l) => l.split(/\s+/).at(-1));
       assert.deepEqual(
           names(await listing(tarballs[1])).sort(),
           ['package/LICENSE', 'package/README.md', 'package/index.d.ts', 'package/index.js',
            'package/package.json']);
       assert.deepEqual(names(await listing(tarballs[0])).sort(),
                        ['package/LICENSE', 'package/README.md', 'package/bin/vaskerel-audio',
                         'package/package.json']);
       assert.match(await listing(tarballs[0]), /^-rwxr-xr-x .* package\/bin\/vaskerel-audio$/m);

       const app = path.join(dest, 'app');
       fs.mkdirSync(app);
       fs.writeFileSync(
           path.join(app, 'package.json'), JSON.stringify({name: 'app', private: true}));
       await run('npm', ['install', '--offline', '--no-audit', '--no-fund', ...tarballs], {
         cwd: app,
         env,
       });
       const modules = path.join(app, 'node_modules');
       const manifest = (name) =>
           JSON.parse(fs.readFileSync(path.join(modules, name, 'package.json'), 'utf8'));
       const installed = manifest('vaskerel-audio');
       assert.equal(installed.license, 'MIT');
       assert.deepEqual(installed.optionalDependencies,
                        {[platforms.arm64]: version, [platforms.x64]: version});
       assert.equal(installed.dependencies, undefined);
       const carrier = manifest(platform);
       assert.deepEqual(
           [carrier.version, carrier.license, carrier.os, carrier.cpu, carrier.scripts],
           [version, 'MIT', ['linux'], [process.arch], undefined]);
       const other = Object.values(platforms).find((name) => name !== platform);
       assert.ok(!fs.existsSync(path.join(modules, other)), `${other} was installed`);

       const name = 'node-package-tone';
       startToneApp(t, name, 1000, 0.5);
       const captureEnv = {...pipewireEnv(), PATH: '/usr/bin:/bin'};
       delete captureEnv.VASKEREL_AUDIO_HELPER;
       const {stdout: report} =
           await run(process.execPath, ['-e', captureScript(name)], {cwd: app, env: captureEnv});
       const {end, program: ran, events, sizes, pcm} = JSON.parse(report);
       assert.deepEqual(end, {code: 0, signal: null, error: null});
       assert.equal(ran, fs.realpathSync(path.join(modules, platform, 'bin', 'vaskerel-audio')));
       assert.deepEqual(events[0].bundles, [name]);
       assert.deepEqual(sizes.slice(0, 9), Array(9).fill(3200));
       const data = Buffer.from(pcm, 'base64');
       const samples = new Int16Array(data.buffer, data.byteOffset, data.length / 2).slice(-4000);
       assert.ok(amplitude(samples, 1000) > 0.25, 'the tone is missing');
       assert.equal(client.SAMPLE_RATE, 16000);
     });
