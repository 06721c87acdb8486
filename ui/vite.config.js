import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The desktop web view is Chrome 102; the page is served from app://ui/ so every
// asset URL must be relative.
export default defineConfig({
  plugins: [vue()],
  base: './',
  build: {
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
  },
})
