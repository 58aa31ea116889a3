//! Prints a session's events, one JSON line each, until the helper ends:
//! `cargo run --example events -- capture zoom,teams-for-linux` (`detect` by default; the
//! helper is `$VASKEREL_AUDIO_HELPER` or `vaskerel-audio` on the PATH). At the end it prints
//! the seconds of audio and how the helper ended.

use std::process::exit;

use vaskerel_audio_client::{
    capture, detect, CaptureOptions, DetectOptions, Error, Item, SAMPLE_RATE,
};

fn main() {
    if let Err(error) = run() {
        eprintln!("error: {error}");
        exit(1);
    }
}

fn run() -> Result<(), Error> {
    let mut arguments = std::env::args().skip(1);
    let mode = arguments.next().unwrap_or_else(|| "detect".into());
    // An empty list matches nothing; no list keeps the helper's own.
    let bundles = arguments.next().map(|list| {
        list.split(',')
            .filter(|entry| !entry.is_empty())
            .map(String::from)
            .collect()
    });
    let mut session = match mode.as_str() {
        "detect" => detect(&DetectOptions {
            bundles,
            ..Default::default()
        })?,
        "capture" => capture(&CaptureOptions {
            bundles,
            ..Default::default()
        })?,
        _ => {
            eprintln!("usage: events [detect|capture] [BUNDLE,...]");
            exit(64);
        }
    };
    let mut samples = 0;
    for item in session.by_ref() {
        match item? {
            // Standard output is line-buffered: each event shows at once.
            Item::Event(event) => println!("{}", event.text()),
            Item::Audio(audio) => samples += audio.len(),
            Item::Microphone(_) => {}
        }
    }
    let end = session.wait()?;
    println!(
        "{:.1} s of audio; helper ended: {}",
        samples as f64 / f64::from(SAMPLE_RATE),
        end.status
    );
    Ok(())
}
