// Compiled (not run) by `tsc -p test/typed`: the declarations describe the package as used.
import tolvex, { open, Card, CardImage, RawCard, NoCard, VerifyMismatch, decodeTrack, encodeTrack } from 'tolvex';

export async function example(): Promise<void> {
  const dev = await open('auto', { baud: 9600 });
  const card: Card = await dev.read({ timeout: 1000, signal: AbortSignal.timeout(5000) });
  const raw: RawCard = await dev.readRaw();
  const text: string = decodeTrack(raw.track2, 'iso2');
  const back: Card | null = await dev.write({ track2: text, verify: true });
  await dev.writeRaw([encodeTrack(';1234?', tolvex.ISO2)]);
  try {
    await dev.erase(1, 2, { verify: true });
  } catch (e) {
    if (e instanceof NoCard) console.log(e.code, e.name);
    if (e instanceof VerifyMismatch) console.log(e.mismatches[0].track);
  }
  const [t13, t2]: [number, number] = await dev.leadingZero();
  console.log(card.track1, back?.track2, t13, t2, tolvex.version(), await dev.coercivity());
  const pan: string | undefined = card.iso?.panMasked;
  const image = CardImage.fromCard(card, raw, { coercivity: 'high' });
  await image.save('card.json');
  await dev.writeImage(await CardImage.load('card.json'), { verify: true });
  await dev.reopen(30000);
  console.log(pan, String(card), image.tracks[0].text);
  await dev.close();
}
