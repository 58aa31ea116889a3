'use strict';

// `npm pack` gives a package that installs without a registry and runs: the tarball goes to
// VASKEREL_NODE_PACK_DIR (the build tree under CTest; a temporary folder otherwise), is
// installed offline into an application of its own there, and runs check() through the helper.

const assert = require('node:assert/strict');
const {execFile} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {promisify} = require('node:util');
const {test} = require('node:test');

const {HELPER, work, baseEnv} = require('./support');

const run = promisify(execFile);
const packageDir = path.join(__dirname, '..');

test(
    'npm pack gives a package that installs offline and runs check()', {timeout: 120000},
    async () => {
      const parent = process.env.VASKEREL_NODE_PACK_DIR || work;
      fs.mkdirSync(parent, {recursive: true});
      const dest = fs.mkdtempSync(path.join(parent, 'pack-'));
      // npm's cache, log and settings stay in here, and a registry that cannot be reached shows
      // that nothing is fetched.
      const env = {
        ...baseEnv,
        npm_config_cache: path.join(dest, 'npm-cache'),
        npm_config_userconfig: path.join(dest, 'npmrc'),
        npm_config_registry: 'http://127.0.0.1:9/',
        npm_config_update_notifier: 'false',
      };

      const {stdout: packed} = await run('npm', ['pack', '--json', '--pack-destination', dest], {
        cwd: packageDir,
        env,
      });
      const [info] = JSON.parse(packed);
      assert.equal(info.name, 'vaskerel-audio');
      assert.deepEqual(info.files.map((file) => file.path).sort(), [
        'README.md',
        'index.d.ts',
        'index.js',
        'package.json',
      ]);

      const app = path.join(dest, 'app');
      fs.mkdirSync(app);
      fs.writeFileSync(
          path.join(app, 'package.json'), JSON.stringify({name: 'app', private: true}));
      await run(
          'npm',
          ['install', '--offline', '--no-audit', '--no-fund', path.join(dest, info.filename)], {
            cwd: app,
            env,
          });
      const installed = JSON.parse(
          fs.readFileSync(path.join(app, 'node_modules', 'vaskerel-audio', 'package.json'), 'utf8'),
      );
      assert.equal(installed.dependencies, undefined);

      const script =
          'require(\'vaskerel-audio\').check().then((r) => console.log(JSON.stringify(r)))';
      const {stdout} = await run(process.execPath, ['-e', script], {
        cwd: app,
        env: {...baseEnv, VASKEREL_AUDIO_HELPER: HELPER},
      });
      const checked = JSON.parse(stdout);
      assert.equal(checked.protocol, 1);
      assert.equal(typeof checked.tap_supported, 'boolean');
      fs.rmSync(dest, {recursive: true, force: true});
    });
