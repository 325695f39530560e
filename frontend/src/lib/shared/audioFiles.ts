// The kinds of audio file the user adds, opens or drops, by extension (lower case): one
// list, so that a file the player takes when dropped, or the library from a scanned folder,
// is one the file dialogs show too.
export const AUDIO_EXTENSIONS: readonly string[] = [
	'mp3', 'flac', 'wav', 'ogg', 'oga', 'm4a', 'm4b', 'm4p', 'mp4', 'aac', 'alac', 'wma', 'aif', 'aiff', 'opus', 'ape', 'wv', 'mpc', 'tta', 'dsf',
	'mka', 'webm'
];
