//! The helper's stream: frames of a type byte, a 32-bit big-endian length and the payload.

use crate::{Error, Event, EventFault, Item};

pub(crate) const FRAME_JSON: u8 = b'J';
pub(crate) const FRAME_AUDIO: u8 = b'A';
pub(crate) const FRAME_MICROPHONE: u8 = b'M';
const HEADER: usize = 5;
/// The helper's frames hold a few kilobytes at most; a longer one means the stream is out of
/// step.
pub const MAX_PAYLOAD: u32 = 1 << 20;

/// Cuts the helper's byte stream into items, whatever the size of the pieces it is fed.
#[derive(Debug, Default)]
pub struct FrameDecoder {
    pending: Vec<u8>,
    start: usize, // where the next frame begins in `pending`
    offset: u64,  // its offset in the stream, for error messages
    broken: bool,
}

impl FrameDecoder {
    pub fn new() -> FrameDecoder {
        FrameDecoder::default()
    }

    /// Adds bytes from the stream; take the frames they complete with `next_item`.
    pub fn feed(&mut self, data: &[u8]) {
        self.pending.drain(..self.start);
        self.start = 0;
        self.pending.extend_from_slice(data);
    }

    /// The next whole frame, `Ok(None)` when more bytes are needed. A broken frame is an
    /// `Error::Malformed` once the frames in front of it are out, and stays one.
    pub fn next_item(&mut self) -> Result<Option<Item>, Error> {
        if self.broken {
            return Err(self.malformed("the stream broke before"));
        }
        let rest = &self.pending[self.start..];
        let kind = match rest.first() {
            Some(&kind) => kind,
            None => return Ok(None),
        };
        if ![FRAME_JSON, FRAME_AUDIO, FRAME_MICROPHONE].contains(&kind) {
            return Err(self.fail(format!("unknown frame type 0x{kind:02x}")));
        }
        if rest.len() < HEADER {
            return Ok(None);
        }
        let length = u32::from_be_bytes([rest[1], rest[2], rest[3], rest[4]]);
        if length > MAX_PAYLOAD {
            return Err(self.fail(format!(
                "payload length {length} exceeds the limit of {MAX_PAYLOAD}"
            )));
        }
        let end = HEADER + length as usize;
        if rest.len() < end {
            return Ok(None);
        }
        let payload = &rest[HEADER..end];
        let item = if kind != FRAME_JSON {
            let name = if kind == FRAME_AUDIO {
                "audio"
            } else {
                "microphone"
            };
            if payload.len() % 2 != 0 {
                let reason = format!(
                    "{name} payload of {} bytes is not whole 16-bit samples",
                    payload.len()
                );
                return Err(self.fail(reason));
            }
            let samples = payload
                .chunks_exact(2)
                .map(|b| i16::from_le_bytes([b[0], b[1]]))
                .collect();
            if kind == FRAME_AUDIO {
                Item::Audio(samples)
            } else {
                Item::Microphone(samples)
            }
        } else {
            let text = match std::str::from_utf8(payload) {
                Ok(text) => text.to_owned(),
                Err(_) => return Err(self.fail("JSON frame is not UTF-8".into())),
            };
            match Event::parse(text) {
                Ok(event) => Item::Event(event),
                Err(fault) => {
                    let reason = match fault {
                        EventFault::NotJson(error) => format!("JSON frame is not JSON ({error})"),
                        EventFault::NotAnObject => "JSON frame is not a JSON object".into(),
                        EventFault::NoName => r#"JSON frame has no "event" name"#.into(),
                    };
                    return Err(self.fail(reason));
                }
            }
        };
        self.start += end;
        self.offset += end as u64;
        Ok(Some(item))
    }

    /// Call at the end of the stream, after the last frame: a frame that it cut short is an
    /// error.
    pub fn finish(&mut self) -> Result<(), Error> {
        let have = self.pending.len() - self.start;
        if self.broken || have == 0 {
            return if self.broken {
                Err(self.malformed("the stream broke before"))
            } else {
                Ok(())
            };
        }
        let reason = if have < HEADER {
            format!("the stream ended inside a frame header ({have} of {HEADER} bytes)")
        } else {
            let rest = &self.pending[self.start..];
            let length = u32::from_be_bytes([rest[1], rest[2], rest[3], rest[4]]);
            format!(
                "the stream ended inside a frame ({have} of {} bytes)",
                HEADER as u64 + u64::from(length)
            )
        };
        Err(self.fail(reason))
    }

    fn fail(&mut self, reason: String) -> Error {
        self.broken = true;
        self.malformed(&reason)
    }

    fn malformed(&self, reason: &str) -> Error {
        Error::Malformed {
            offset: self.offset,
            reason: reason.to_owned(),
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn frame(kind: u8, payload: &[u8]) -> Vec<u8> {
        let mut bytes = vec![kind];
        bytes.extend_from_slice(&(payload.len() as u32).to_be_bytes());
        bytes.extend_from_slice(payload);
        bytes
    }

    fn pcm(samples: &[i16]) -> Vec<u8> {
        samples.iter().flat_map(|s| s.to_le_bytes()).collect()
    }

    fn event(text: &str) -> Item {
        Item::Event(Event::from_json(text.to_owned()).unwrap())
    }

    /// Everything the decoder gives for `stream` fed in pieces of `size`, then the end.
    fn decode(stream: &[u8], size: usize) -> (Vec<Item>, Option<Error>) {
        let mut decoder = FrameDecoder::new();
        let mut items = Vec::new();
        for piece in stream.chunks(size) {
            decoder.feed(piece);
            loop {
                match decoder.next_item() {
                    Ok(Some(item)) => items.push(item),
                    Ok(None) => break,
                    Err(error) => return (items, Some(error)),
                }
            }
        }
        (items, decoder.finish().err())
    }

    const READY: &str =
        r#"{"bundles":["zoom"],"event":"ready","mode":"capture","pid":7,"protocol":1}"#;

    #[test]
    fn frames_come_out_whole_however_the_stream_is_cut() {
        let samples: Vec<i16> = (-800..800).chain([i16::MIN, i16::MAX]).collect();
        let stopped = r#"{"event": "stopped", "reason": "SIGTERM"}"#;
        let stream = [
            frame(FRAME_JSON, READY.as_bytes()),
            frame(FRAME_AUDIO, &pcm(&samples)),
            frame(FRAME_AUDIO, b""),
            frame(FRAME_AUDIO, &pcm(&samples[..3])),
            frame(FRAME_MICROPHONE, &pcm(&samples[1..4])),
            frame(FRAME_JSON, stopped.as_bytes()),
        ]
        .concat();
        let expected = vec![
            event(READY),
            Item::Audio(samples.clone()),
            Item::Audio(vec![]),
            Item::Audio(samples[..3].to_vec()),
            Item::Microphone(samples[1..4].to_vec()),
            event(stopped),
        ];
        // Piece sizes around the header's 5 bytes and the audio frame's 3209.
        for size in [1, 2, 4, 5, 6, 3208, 3209, 3210, stream.len()] {
            let (items, error) = decode(&stream, size);
            assert!(error.is_none(), "pieces of {size}: {error:?}");
            assert_eq!(items, expected, "pieces of {size}");
        }
    }

    #[test]
    fn a_broken_frame_is_named_after_the_frames_before_it() {
        let ready = frame(FRAME_JSON, READY.as_bytes());
        let at = ready.len() as u64;
        let mut cut_audio = vec![FRAME_AUDIO, 0, 0, 0x0c, 0x80];
        cut_audio.extend_from_slice(&[0; 100]);
        let cases: Vec<(Vec<u8>, String)> = vec![
            (b"X\0\0\0\0".to_vec(), "unknown frame type 0x58".into()),
            (b"\0".to_vec(), "unknown frame type 0x00".into()),
            (
                [&[FRAME_AUDIO][..], &(MAX_PAYLOAD + 1).to_be_bytes()].concat(),
                format!(
                    "payload length {} exceeds the limit of {MAX_PAYLOAD}",
                    MAX_PAYLOAD + 1
                ),
            ),
            (
                frame(FRAME_AUDIO, b"\0\0\0"),
                "audio payload of 3 bytes is not whole 16-bit samples".into(),
            ),
            (
                frame(FRAME_MICROPHONE, &[0; 5]),
                "microphone payload of 5 bytes is not whole 16-bit samples".into(),
            ),
            (
                frame(FRAME_JSON, b"\xff{}"),
                "JSON frame is not UTF-8".into(),
            ),
            (
                frame(FRAME_JSON, br#"{"event": "ready""#),
                "JSON frame is not JSON (expected ',' or '}' at byte 17)".into(),
            ),
            (
                frame(FRAME_JSON, br#"{"event": "\ud800"}"#),
                "JSON frame is not JSON (lone surrogate at byte 11)".into(),
            ),
            (
                frame(FRAME_JSON, b"[1, 2]"),
                "JSON frame is not a JSON object".into(),
            ),
            (
                frame(FRAME_JSON, br#"{"stage": "args"}"#),
                r#"JSON frame has no "event" name"#.into(),
            ),
            (
                frame(FRAME_JSON, br#"{"event": 1}"#),
                r#"JSON frame has no "event" name"#.into(),
            ),
            (
                b"A\0\0".to_vec(),
                "the stream ended inside a frame header (3 of 5 bytes)".into(),
            ),
            (
                cut_audio,
                "the stream ended inside a frame (105 of 3205 bytes)".into(),
            ),
        ];
        for (tail, reason) in cases {
            let stream = [ready.clone(), tail].concat();
            for size in [1, stream.len()] {
                let (items, error) = decode(&stream, size);
                assert_eq!(items, vec![event(READY)], "{reason}");
                match error {
                    Some(Error::Malformed {
                        offset,
                        reason: got,
                    }) => {
                        assert_eq!((offset, got.as_str()), (at, reason.as_str()))
                    }
                    other => panic!("{reason}: {other:?}"),
                }
            }
        }
    }

    #[test]
    fn a_broken_stream_stays_broken() {
        let mut decoder = FrameDecoder::new();
        decoder.feed(b"X");
        assert!(decoder.next_item().is_err());
        decoder.feed(&frame(FRAME_JSON, READY.as_bytes()));
        assert!(decoder.next_item().is_err());
        assert!(decoder.finish().is_err());
    }
}
