// Complete texts the back end sends (recommendation reasons, listener types, fixed errors).
export default {
	'Passt zur aktuellen Uhrzeit': 'Fits the time of day',
	'Frühaufsteher': 'Early bird',
	'Nachteule': 'Night owl',
	'Unbekannter Fehler': 'Unknown error',
	'Deutschland': 'Germany',
	'Weltweit': 'Worldwide'
} satisfies Record<string, string>;
