'use strict';

// The frame parser on crafted streams: frames come out whole however the stream is cut, and a
// broken frame is an error named after the frames in front of it.

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');

const {FrameParser, FrameError} = require('..');

function frame(type, payload) {
  const header = Buffer.alloc(5);
  header.write(type, 0, 'latin1');
  header.writeUInt32BE(payload.length, 1);
  return Buffer.concat([header, payload]);
}

const eventFrame = (fields) => frame('J', Buffer.from(JSON.stringify(fields)));

// Feeds `stream` in pieces of `size` bytes, then ends it: the frames delivered and the error.
function decode(stream, size = stream.length) {
  const frames = [];
  const parser = new FrameParser((item) => frames.push(item));
  try {
    for (let start = 0; start < stream.length; start += size) {
      parser.push(stream.subarray(start, start + size));
    }
    parser.end();
  } catch (error) {
    if (!(error instanceof FrameError)) throw error;
    return {frames, error};
  }
  return {frames, error: null};
}

const READY = {
  event: 'ready',
  mode: 'capture',
  pid: 7,
  protocol: 1,
  bundles: ['zoom']
};
const STOPPED = {
  event: 'stopped',
  reason: 'SIGTERM'
};

describe('FrameParser', () => {
  test('frames come out whole however the stream is cut', () => {
    const pcm = Buffer.alloc(3200);
    for (let i = 0; i < 1600; i++)
      pcm.writeInt16LE(i - 800, 2 * i);
    const stream = Buffer.concat([
      eventFrame(READY),
      frame('A', pcm),
      frame('A', Buffer.alloc(0)),
      frame('A', pcm.subarray(0, 6)),
      frame('M', pcm.subarray(2, 8)),
      eventFrame(STOPPED),
    ]);
    const expected = [
      {type: 'event', event: READY},
      {type: 'audio', data: pcm},
      {type: 'audio', data: Buffer.alloc(0)},
      {type: 'audio', data: pcm.subarray(0, 6)},
      {type: 'microphone', data: pcm.subarray(2, 8)},
      {type: 'event', event: STOPPED},
    ];
    // Piece sizes around the header's 5 bytes and the audio frame's 3205, and odd ones.
    for (const size of [1, 2, 3, 4, 5, 6, 7, 1000, 3204, 3205, 3206, stream.length]) {
      const {frames, error} = decode(stream, size);
      assert.equal(error, null, `pieces of ${size}`);
      assert.deepEqual(frames, expected, `pieces of ${size}`);
      // Each audio buffer is its own, so that samples can be viewed in place.
      const samples = new Int16Array(frames[1].data.buffer, frames[1].data.byteOffset, 1600);
      assert.equal(samples[0], -800);
      assert.equal(samples[1599], 799);
    }
  });

  test('a broken frame is an error at its own offset, after the frames before it', () => {
    const ready = eventFrame(READY);
    const at = ready.length;
    const header = (type, length) => {
      const bytes = Buffer.alloc(5);
      bytes.write(type, 0, 'latin1');
      bytes.writeUInt32BE(length, 1);
      return bytes;
    };
    const cases = [
      [Buffer.from('X\0\0\0\0', 'latin1'), 'unknown frame type 0x58'],
      [Buffer.from([0]), 'unknown frame type 0x00'],
      [
        header('A', (1 << 20) + 1),
        `payload length ${(1 << 20) + 1} exceeds the limit of ${1 << 20}`
      ],
      [frame('A', Buffer.alloc(3)), 'audio payload of 3 bytes is not whole 16-bit samples'],
      [frame('M', Buffer.alloc(5)), 'microphone payload of 5 bytes is not whole 16-bit samples'],
      [
        header('M', (1 << 20) + 1),
        `payload length ${(1 << 20) + 1} exceeds the limit of ${1 << 20}`
      ],
      [frame('J', Buffer.from([0xff, 0x7b, 0x7d])), 'JSON frame does not hold JSON'],
      [frame('J', Buffer.from('{"event": "ready"')), 'JSON frame does not hold JSON'],
      [frame('J', Buffer.from('[1, 2]')), 'JSON frame is not an event'],
      [frame('J', Buffer.from('null')), 'JSON frame is not an event'],
      [frame('J', Buffer.from('{"stage": "args"}')), 'JSON frame is not an event'],
      [frame('J', Buffer.from('{"event": 1}')), 'JSON frame is not an event'],
      [Buffer.from('A\0\0', 'latin1'), 'the stream ended inside a frame header (3 of 5 bytes)'],
      [
        Buffer.concat([header('A', 3200), Buffer.alloc(100)]),
        'the stream ended inside a frame (105 of 3205 bytes)',
      ],
    ];
    for (const [tail, reason] of cases) {
      for (const size of [1, 7, Infinity]) {
        const {frames, error} = decode(Buffer.concat([ready, tail]), size);
        const seen = `${reason}, pieces of ${size}`;
        assert.deepEqual(frames, [{type: 'event', event: READY}], seen);
        assert.ok(error, seen);
        assert.equal(error.offset, at, seen);
        assert.ok(
            error.message.startsWith(`malformed frame at byte ${at}: ${reason}`), error.message);
      }
    }
  });

  test('a broken stream stays broken', () => {
    const parser = new FrameParser(() => {});
    assert.throws(() => parser.push(Buffer.from('Q')), FrameError);
    assert.throws(() => parser.push(eventFrame(READY)), /unknown frame type 0x51/);
  });

  test('an exception from the frame handler is the handler\'s, not a broken frame', () => {
    const frames = [];
    let throws = true;
    const parser = new FrameParser((item) => {
      frames.push(item);
      if (throws) {
        throws = false;
        throw new RangeError('from the handler');
      }
    });
    assert.throws(() => parser.push(eventFrame(READY)), RangeError);
    parser.push(eventFrame(STOPPED));
    parser.end();
    assert.deepEqual(frames, [
      {type: 'event', event: READY},
      {type: 'event', event: STOPPED},
    ]);
  });
});
