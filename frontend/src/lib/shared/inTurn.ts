// Calls that must reach the back end in the order given. Every command is a request of its
// own and the receiving side carries each out on a worker of its own, so of two sent side by
// side the later may be carried out first. Calls under one key go out one at a time, each
// once the one before it was answered or failed; a key that does not answer holds back only
// its own calls.
import { invoke } from './ipc';

/** A fresh set of lines: `inTurn(key, run)` runs `run` once every earlier call of `key` is done. */
export function createTurns() {
	const turns = new Map<string, { tail: Promise<unknown>; running: number }>();
	return function inTurn<T>(key: string, run: () => Promise<T>): Promise<T> {
		const line = turns.get(key) ?? { tail: Promise.resolve(), running: 0 };
		turns.set(key, line);
		const done = line.running === 0 ? run() : line.tail.then(run);
		line.running++;
		const after = () => {
			if (--line.running === 0 && turns.get(key) === line) turns.delete(key);
		};
		line.tail = done.then(after, after);
		return done;
	};
}

const commandTurns = createTurns();

/**
 * Invokes `command` once every earlier call of it made here is done. For the engine's
 * settings a slider dragged or a choice changed quickly sends one after another: in a
 * browser each goes as a request of its own, and an earlier value carried out last would be
 * the one that stays.
 */
export function invokeInTurn<T = unknown>(command: string, args: Record<string, unknown>): Promise<T> {
	return commandTurns(command, () => invoke<T>(command, args));
}
