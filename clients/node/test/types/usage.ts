// Code that an application writes against the declarations: compiled with --strict by
// test/types.test.js, never run. Each @ts-expect-error line must fail to compile.

import * as audio from '../..';

const session = audio.capture({bundles: ['zoom'], microphone: true, matchedOnly: true});

function describe(e: audio.HelperEvent): string {
  switch (e.event) {
    case 'ready':
      return `${e.mode} ${e.bundles.join(',')} protocol ${e.protocol}`;
    case 'processes':
      return e.active.filter((p) => p.output).map((p) => `${p.name}:${p.pid}`).join(' ');
    case 'started': {
      const pids: number[] = e.processes;
      const rate: number|undefined = e.microphone?.rate;
      return `${e.source} ${pids.length} ${e.input_rate} ${rate ?? 0} ${e.restart ?? ''}`;
    }
    case 'waiting':
      return `${e.stage} ${e.seconds} ${(e.bundles ?? []).length} ${e.hint ?? ''}`;
    case 'microphone':
      return `${e.change} ${e.microphone.muted}`;
    case 'silent':
      return `${e.reason} ${e.hint}`;
    case 'error': {
      const status: number = e.status;
      return `${e.stage} ${status} ${e.message}`;
    }
    case 'stopped':
      if (e.cleanup && 'timed_out' in e.cleanup) return 'timed out';
      return `${e.reason} ${e.cleanup?.tap_removed} ${e.dropped_audio_bytes ?? 0}`;
    default:
      return 'an event of a newer helper';
  }
}

session.on('event', (e) => {
  console.log(describe(e));
  if (e.event === 'processes') {
    const first: audio.ActiveProcess|undefined = e.active[0];
    console.log(first?.bundle);
  }
  // @ts-expect-error: only "processes" has `active`
  console.log(e.active);
  if (e.event === 'started') {
    // @ts-expect-error: "started" names the pids in `processes`, it has no `active`
    console.log(e.active);
  }
});
session.on('audio', (pcm: Buffer) => console.log(pcm.length));
session.on('microphone', (pcm: Buffer) => console.log(pcm.length));

async function iterate(): Promise<void> {
  for await (const item of audio.detect({interval: 1})) {
    if (item.type === 'event' && item.event.event === 'processes') {
      console.log(item.event.active.length);
    } else if (item.type !== 'event') {
      console.log(item.data.length);
    }
  }
  const {code, signal, error} = await session.stop();
  console.log(code, signal, error?.message);
  const checked = await audio.check();
  console.log(checked.tap_supported, checked.macos);
}

// @ts-expect-error: a mode word is no option
audio.capture({bundles: ['zoom'], mode: 'detect'});
// @ts-expect-error: matchedOnly is a capture option
audio.detect({matchedOnly: true});

void iterate();
