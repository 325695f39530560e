// The kinds of audio file the user adds, opens or drops, by extension (lower case): one
// list, so that a file the player takes when dropped is one the file dialogs show too.
export const AUDIO_EXTENSIONS: readonly string[] = [
	'mp3', 'flac', 'wav', 'ogg', 'm4a', 'aac', 'wma', 'aif', 'aiff', 'opus', 'ape', 'wv', 'mpc', 'tta', 'dsf'
];
