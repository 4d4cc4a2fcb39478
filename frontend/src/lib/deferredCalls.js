// Back-end calls for the screens' tests that answer only when the test settles them, so
// answers can arrive in any order. Every call made lands in `calls`.
export const calls = [];

export function deferredCall(name) {
  return (...args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject });
    });
}
