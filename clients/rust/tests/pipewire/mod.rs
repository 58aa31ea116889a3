//! What the tests make on the private PipeWire: tone files for fake applications, and a
//! virtual microphone fed by one.

use std::ffi::OsString;
use std::fs;
use std::path::Path;
use std::process::{Child, Command, Stdio};
use std::thread;
use std::time::{Duration, Instant};

/// How long a change on the server may take to show.
const DEADLINE: Duration = Duration::from_secs(10);

/// A 48 kHz 16-bit WAV file of a sine at `level` of full scale on each of `channels`.
pub fn write_tone(path: &Path, frequency: u32, level: f64, channels: u16, seconds: u32) {
    let rate = 48000u32;
    let frames = rate * seconds;
    let block = 2 * u32::from(channels);
    let bytes = frames * block;
    let mut data = Vec::with_capacity(bytes as usize + 44);
    data.extend_from_slice(b"RIFF");
    data.extend_from_slice(&(36 + bytes).to_le_bytes());
    data.extend_from_slice(b"WAVEfmt ");
    for (value, size) in [
        (16u32, 4),
        (1, 2),
        (u32::from(channels), 2),
        (rate, 4),
        (rate * block, 4),
        (block, 2),
        (16, 2),
    ] {
        data.extend_from_slice(&value.to_le_bytes()[..size]);
    }
    data.extend_from_slice(b"data");
    data.extend_from_slice(&bytes.to_le_bytes());
    for i in 0..frames {
        let phase =
            2.0 * std::f64::consts::PI * f64::from(frequency) * f64::from(i) / f64::from(rate);
        let sample = (level * 32767.0 * phase.sin()).round() as i16;
        for _ in 0..channels {
            data.extend_from_slice(&sample.to_le_bytes());
        }
    }
    fs::write(path, data).unwrap();
}

fn tool(envs: &[(OsString, OsString)], argv: &[&str]) -> String {
    let output = Command::new(argv[0])
        .args(&argv[1..])
        .envs(envs.iter().cloned())
        .env_remove("PIPEWIRE_REMOTE")
        .stderr(Stdio::inherit())
        .output()
        .unwrap_or_else(|e| panic!("{}: {e}", argv[0]));
    assert!(output.status.success(), "{argv:?}: {}", output.status);
    String::from_utf8_lossy(&output.stdout).into_owned()
}

/// Polls `condition` until it holds; panics with `what` after DEADLINE.
fn wait_for(what: &str, mut condition: impl FnMut() -> bool) {
    let end = Instant::now() + DEADLINE;
    while !condition() {
        assert!(Instant::now() < end, "{what} within {DEADLINE:?}");
        thread::sleep(Duration::from_millis(50));
    }
}

/// A virtual microphone made the default input and fed a mono tone. The node stays when the
/// test ends (the server is shared, and a destroyed node can take the session manager down);
/// the feeder goes. WirePlumber routes no playback stream into a source, so the feeder is
/// linked by hand; its wpctl refuses a virtual node as the default, so the metadata is set as
/// wpctl would.
pub struct VirtualInput {
    feeder: Child,
}

impl VirtualInput {
    pub fn start(
        envs: &[(OsString, OsString)],
        folder: &Path,
        name: &str,
        description: &str,
        frequency: u32,
        level: f64,
    ) -> VirtualInput {
        if !tool(envs, &["pw-cli", "ls", "Node"]).contains(&format!(r#"node.name = "{name}""#)) {
            let props = format!(
                "{{ factory.name=support.null-audio-sink node.name={name} \
                 node.description=\"{description}\" media.class=Audio/Source/Virtual \
                 object.linger=true audio.position=[MONO] audio.rate=48000 }}"
            );
            tool(envs, &["pw-cli", "create-node", "adapter", &props]);
        }
        let default = format!(r#"{{ "name": "{name}" }}"#);
        let key = "default.configured.audio.source";
        tool(
            envs,
            &[
                "pw-metadata",
                "-n",
                "default",
                "0",
                key,
                &default,
                "Spa:String:JSON",
            ],
        );
        let shown = format!(r#""name":"{name}""#);
        wait_for(&format!("{name} as the default input"), || {
            tool(
                envs,
                &["pw-metadata", "-n", "default", "0", "default.audio.source"],
            )
            .contains(&shown)
        });

        let tone = folder.join(format!("{name}.wav"));
        write_tone(&tone, frequency, level, 1, 30);
        let feeder_name = format!("{name}.feeder");
        let feeder = Command::new("pw-cat")
            .arg("--playback")
            .arg("-P")
            .arg(format!(
                "{{ node.name={feeder_name} node.autoconnect=false }}"
            ))
            .arg(&tone)
            .envs(envs.iter().cloned())
            .env_remove("PIPEWIRE_REMOTE")
            .spawn()
            .expect("pw-cat");
        let input = VirtualInput { feeder };
        let prefix = format!("{feeder_name}:");
        let mut port = None;
        wait_for(&format!("an output port of {feeder_name}"), || {
            port = tool(envs, &["pw-link", "-o"])
                .lines()
                .map(str::trim)
                .find(|line| line.starts_with(&prefix))
                .map(str::to_owned);
            port.is_some()
        });
        tool(
            envs,
            &["pw-link", &port.unwrap(), &format!("{name}:input_MONO")],
        );
        input
    }
}

impl Drop for VirtualInput {
    fn drop(&mut self) {
        let _ = self.feeder.kill();
        let _ = self.feeder.wait();
    }
}
