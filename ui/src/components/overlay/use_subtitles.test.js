import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { useSubtitles } from './use_subtitles.js'

const SRT = '1\n00:00:00,000 --> 00:01:00,000\n同一句\n\n'

// The view's subtitles with a screen line, its time at `t` seconds; `sent`
// holds the texts of its set_screen_subtitle calls.
function screenSubtitles() {
  const sent = []
  const curTime = ref(1)
  const subs = useSubtitles({
    item: { s: 0, i: 0 },
    curTime,
    duration: ref(60),
    call: (name, args) => name === 'set_screen_subtitle' && sent.push(args.text),
  })
  subs.take({ subtitle: true, sub_screen: true, srt: SRT })
  return { subs, sent }
}

describe('the screen line of a view that goes and comes back', () => {
  it('sends each line once while shown, nothing after its clear, and the same line again at its next show', () => {
    const { subs, sent } = screenSubtitles()
    subs.onTime()
    subs.onTime()
    expect(sent).toEqual(['同一句'])
    subs.clearScreenLine()
    subs.onTime() // the time update its pause fires after the hide
    expect(sent).toEqual(['同一句', ''])
    subs.newShow()
    subs.onTime()
    expect(sent).toEqual(['同一句', '', '同一句'])
  })

  it('a show that comes while its line stands sends it again (the program cleared it when the window went)', () => {
    const { subs, sent } = screenSubtitles()
    subs.onTime()
    subs.newShow()
    subs.onTime()
    expect(sent).toEqual(['同一句', '同一句'])
  })
})
