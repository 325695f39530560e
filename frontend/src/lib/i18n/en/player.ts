// The player and its messages.
export default {
	'Wiedergabe': 'Playback',
	'Wiedergabe@@button': 'Play',
	'Zurück@@track': 'Previous',
	'Weiter@@track': 'Next',
	'Audio-Ausgabe nicht verfügbar: {msg} — bitte Audiogerät prüfen und Player neu starten.':
		'Audio output not available: {msg} — please check the audio device and restart the player.',
	'Track konnte nicht abgespielt werden: {file} — {message}': 'Track could not be played: {file} — {message}',
	// Widgets: visualizer and seek bar
	'Warte auf Audio…': 'Waiting for audio…',
	'Audio-Visualizer': 'Audio visualizer',
	'Track-Position': 'Track position'
} satisfies Record<string, string>;
