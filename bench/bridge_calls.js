// The page-bridge round trips, the same for the application and the floor: `call` makes one
// call and gives its promise. N calls one after another, then N at once; times in ms.
(async function (call, n) {
  const pct = (xs, p) => {
    const s = xs.slice().sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))];
  };
  for (let i = 0; i < 50; i++) await call();  // warm up
  const seq = [];
  let t0 = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await call();
    seq.push(performance.now() - t);
  }
  const seqTotal = performance.now() - t0;
  const con = [];
  t0 = performance.now();
  await Promise.all(Array.from({ length: n }, () => {
    const t = performance.now();
    return call().then(() => con.push(performance.now() - t));
  }));
  const conTotal = performance.now() - t0;
  return {
    sequential: { p50: pct(seq, 50), p99: pct(seq, 99), total: seqTotal, mean: seqTotal / n },
    concurrent: { p50: pct(con, 50), p99: pct(con, 99), total: conTotal, answered: con.length },
  };
})
