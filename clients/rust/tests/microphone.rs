//! The microphone options and frames against a fake helper: a Python script that sends
//! "ready" with its arguments, two frames of the other side and, when it got --microphone,
//! two of the microphone with a "microphone" event between them, then "stopped".

use std::fs;
use std::os::unix::fs::PermissionsExt;
use std::path::PathBuf;

use vaskerel_audio_client::{capture, CaptureOptions, Item, MicrophoneOptions, Options};

// Frame k of the other side holds 1600 samples of k + 1, the microphone's of -(k + 1).
const FAKE_HELPER: &str = r#"
import json, signal, socket, struct, sys
# The session asks a helper still there when the stream ends to stop; this one is leaving.
signal.signal(signal.SIGTERM, signal.SIG_IGN)
argv = sys.argv[2:]
def frame(kind, payload):
    return struct.pack(">BI", ord(kind), len(payload)) + payload
def event(fields):
    return frame("J", json.dumps(fields, separators=(",", ":")).encode())
microphone = "--microphone" in argv
stream = [event({"event": "ready", "argv": argv[2:]})]
for k in range(2):
    stream.append(frame("A", struct.pack("<1600h", *[k + 1] * 1600)))
    if microphone:
        stream.append(frame("M", struct.pack("<1600h", *[-(k + 1)] * 1600)))
    if microphone and k == 0:
        stream.append(event({"event": "microphone", "change": "gone", "microphone": {
            "available": False, "channels": 0, "echo_cancel": True, "muted": False,
            "name": "", "rate": 0}}))
stream.append(event({"event": "stopped", "reason": "SIGTERM"}))
connection = socket.socket(socket.AF_UNIX)
connection.connect(argv[argv.index("--socket") + 1])
connection.sendall(b"".join(stream))
connection.close()
"#;

/// A scratch folder with the fake helper in it, removed at the end.
struct Folder(PathBuf);

impl Folder {
    fn new(name: &str) -> Folder {
        let path = std::env::temp_dir().join(format!(
            "vaskerel-rust-microphone-{}-{name}",
            std::process::id()
        ));
        fs::create_dir(&path).expect("scratch folder");
        let fake = path.join("fake-helper");
        fs::write(&fake, format!("#!/usr/bin/env python3\n{FAKE_HELPER}")).unwrap();
        fs::set_permissions(&fake, fs::Permissions::from_mode(0o700)).unwrap();
        Folder(path)
    }
}

impl Drop for Folder {
    fn drop(&mut self) {
        let _ = fs::remove_dir_all(&self.0);
    }
}

/// Each item in words: "event NAME", or the kind, the first sample and the count.
fn describe(item: &Item) -> String {
    match item {
        Item::Event(event) => format!("event {}", event.name()),
        Item::Audio(samples) => format!("audio {} x{}", samples[0], samples.len()),
        Item::Microphone(samples) => format!("microphone {} x{}", samples[0], samples.len()),
    }
}

#[test]
fn the_microphone_options_become_arguments_and_its_frames_items_of_their_own() {
    let folder = Folder::new("options");
    let off = MicrophoneOptions { echo_cancel: false };
    // The option, the arguments after --socket PATH, whether microphone frames come.
    let cases = [
        (None, r#"["--bundles","zoom"]"#, false),
        (
            Some(MicrophoneOptions::default()),
            r#"["--bundles","zoom","--microphone"]"#,
            true,
        ),
        (
            Some(off),
            r#"["--bundles","zoom","--microphone","--echo-cancel","off"]"#,
            true,
        ),
    ];
    for (microphone, arguments, heard) in cases {
        let mut session = capture(&CaptureOptions {
            bundles: Some(vec!["zoom".into()]),
            microphone: microphone.clone(),
            options: Options {
                helper: Some(folder.0.join("fake-helper")),
                temp_dir: Some(folder.0.clone()),
                ..Default::default()
            },
            ..Default::default()
        })
        .unwrap();
        let items: Vec<Item> = session.by_ref().map(Result::unwrap).collect();
        let end = session.wait().unwrap();
        assert_eq!(end.status.code(), Some(0), "{microphone:?}");

        match &items[0] {
            Item::Event(ready) => assert_eq!(
                ready.text(),
                format!(r#"{{"event":"ready","argv":{arguments}}}"#)
            ),
            other => panic!("{other:?}"),
        }
        let seen: Vec<String> = items[1..].iter().map(describe).collect();
        let expected: &[&str] = if heard {
            &[
                "audio 1 x1600",
                "microphone -1 x1600",
                "event microphone",
                "audio 2 x1600",
                "microphone -2 x1600",
                "event stopped",
            ]
        } else {
            &["audio 1 x1600", "audio 2 x1600", "event stopped"]
        };
        assert_eq!(seen, expected, "{microphone:?}");
        if heard {
            match &items[3] {
                Item::Event(event) => assert_eq!(event.string("change").as_deref(), Some("gone")),
                other => panic!("{other:?}"),
            }
        }
    }
}
