'use strict';

// The declarations under `tsc --noEmit --strict`: test/types/usage.ts narrows the events as an
// application does, and its @ts-expect-error lines must fail. The compiler and Node's
// declarations come from the registry, at the versions of test/types/package-lock.json, into
// VASKEREL_NODE_PACK_DIR (the build tree under CTest, where they stay for the next run).

const assert = require('node:assert/strict');
const {execFile} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {promisify} = require('node:util');
const {test} = require('node:test');

const {work, baseEnv} = require('./support');

const run = promisify(execFile);
const source = path.join(__dirname, 'types');

async function tools() {
  const folder = path.join(process.env.VASKEREL_NODE_PACK_DIR || work, 'typescript');
  const lock = fs.readFileSync(path.join(source, 'package-lock.json'), 'utf8');
  const stamp = path.join(folder, 'node_modules', '.package-lock.json');
  const wanted = JSON.parse(lock).packages['node_modules/typescript'].version;
  let installed;
  try {
    installed = JSON.parse(
        fs.readFileSync(path.join(folder, 'node_modules', 'typescript', 'package.json'), 'utf8'));
  } catch {
    installed = null;
  }
  if (!installed || installed.version !== wanted || !fs.existsSync(stamp)) {
    fs.mkdirSync(folder, {recursive: true});
    for (const file of ['package.json', 'package-lock.json'])
      fs.copyFileSync(path.join(source, file), path.join(folder, file));
    await run('npm', ['ci', '--no-audit', '--no-fund'], {
      cwd: folder,
      env: {...baseEnv, npm_config_cache: path.join(folder, 'npm-cache'),
            npm_config_update_notifier: 'false'},
    });
  }
  return path.join(folder, 'node_modules');
}

test('the typed events narrow under tsc --strict', {timeout: 180000}, async () => {
  const modules = await tools();
  const tsc = path.join(modules, 'typescript', 'bin', 'tsc');
  const args = ['--noEmit', '--strict', '--target', 'es2022', '--module', 'commonjs',
                '--moduleResolution', 'node', '--types', 'node',
                '--typeRoots', path.join(modules, '@types'), path.join(source, 'usage.ts')];
  const result = await run(process.execPath, [tsc, ...args], {env: baseEnv}).then(
      () => ({code: 0, stdout: ''}), (error) => ({code: error.code, stdout: error.stdout}));
  assert.deepEqual(result, {code: 0, stdout: ''});

});
