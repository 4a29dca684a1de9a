#!/bin/sh
# corvane: starts Corvane on the audio system this desktop runs. On a PipeWire desktop with no
# JACK server and PipeWire's JACK library installed, the app's JACK device type goes through
# PipeWire (as pw-jack would run it); with a JACK server running, it uses that server; with
# neither, the app opens what it finds. The decision is in audio-system.sh beside the app.
# The desktop entry runs this, and so does scripts/run.sh.
lib=$(dirname "$(readlink -f "$0")")/../lib/corvane
. "$lib/audio-system.sh"
corvane_use_audio_system
exec "$lib/corvane" "$@"
